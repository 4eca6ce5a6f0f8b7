// The one place that subscribes to the core's events, once for the whole
// interface, and routes each into the store that owns the data.

import { toast } from "sonner";
import { events } from "@/lib/ipc";
import type { Unlisten } from "@/lib/shell";
import { queryClient } from "@/lib/queryClient";
import * as registry from "@/features/terminal/registry";
import { handleSessionDisconnected } from "@/features/connection/reconnect";
import { useConnectionStore } from "@/features/connection/store";
import { clearSessionForwards, isFinished, useDeployStore, useForwardsStore, useServicesStore } from "@/stores/jobs";
import { useTransfersStore } from "@/stores/transfers";
import { useMetricsStore } from "@/stores/metrics";
import { evaluate as evaluateAlerts } from "@/features/alerts/store";
import { useSessionsStore } from "@/stores/sessions";
import type { DeployRun, ServiceRun, TerminalClosedEvent, TransferJob } from "@/types/ipc";

const DIM = "\x1b[2m";
const RESET = "\x1b[0m";

export function closedLine(e: TerminalClosedEvent): string {
  const reason = e.signal ? `signal ${e.signal}` : `exit code ${e.exitCode ?? 0}`;
  return `\r\n${DIM}— session ended (${reason}) —${RESET}\r\n`;
}

const keyStartsWith = (prefix: unknown[]) => (q: { queryKey: readonly unknown[] }) =>
  prefix.every((p, i) => q.queryKey[i] === p);

function invalidate(prefix: unknown[]): void {
  void queryClient.invalidateQueries({ predicate: keyStartsWith(prefix) });
}

export function transferToast(job: TransferJob): { kind: "success" | "error"; title: string; description?: string } | null {
  if (job.status === "completed") {
    let description = job.filesTotal === 1 ? "1 file" : `${job.filesTotal} files`;
    if (job.skipped !== 0) description += `, ${job.skipped} symlinks skipped`;
    return { kind: "success", title: `${job.kind === "upload" ? "Uploaded" : "Downloaded"} ${job.label}`, description };
  }
  if (job.status === "failed") {
    return {
      kind: "error",
      title: `${job.kind === "upload" ? "Upload" : "Download"} of ${job.label} failed`,
      description: job.error ?? undefined,
    };
  }
  return null;
}

function announceTransfer(job: TransferJob): void {
  const t = transferToast(job);
  if (t) toast[t.kind](t.title, t.description ? { description: t.description } : undefined);
  if (job.kind === "upload") invalidate(["sftp", job.sessionId]);
  else invalidate(["local"]);
}

export function deployToast(run: DeployRun): { kind: "success" | "error"; title: string; description: string } | null {
  if (run.status === "completed") {
    const written = run.added + run.changed;
    let description = written === 0 ? "Nothing to copy — already up to date" : `${written} files`;
    if (run.release) description += ` · release ${run.release}`;
    return { kind: "success", title: `Deployed ${run.label}`, description };
  }
  if (run.status === "failed") {
    return {
      kind: "error",
      title: `Deploy of ${run.label} failed`,
      description: run.error ? run.error.split("\n")[0] : "Unknown error",
    };
  }
  return null;
}

function adoptHookTerminal(run: DeployRun): void {
  const id = run.hookTerminalId;
  if (!id) return;
  const sessions = useSessionsStore.getState();
  const entry = sessions.sessions[run.sessionId];
  if (!entry) return;
  if (entry.terminals.some((t) => t.id === id)) {
    if (run.status === "hook") {
      sessions.activate(run.sessionId);
      sessions.activateTerminal(run.sessionId, id);
    }
    return;
  }
  registry.acquire(run.sessionId, id);
  registry.writeText(id, `${DIM}— deploy hook · ${run.label} —${RESET}\r\n`);
  sessions.addTerminal(run.sessionId, { id, title: `Deploy · ${run.label}`, exited: false });
  sessions.activate(run.sessionId);
}

function announceServiceRun(run: ServiceRun): void {
  if (run.status === "completed") {
    toast.success(`${run.action === "install" ? "Installed" : "Removed"} ${run.recipeName}`);
  } else if (run.status === "failed") {
    toast.error(`${run.recipeName} ${run.action} failed`, run.error ? { description: run.error } : undefined);
  }
  invalidate(["services", "probe", run.sessionId]);
  invalidate(["docker", "ps", run.sessionId]);
  invalidate(["systemd", "list", run.sessionId]);
}

/** Subscribes to the ten events; resolves once all are in place with a stop function. */
export async function startEventBridge(): Promise<() => void> {
  const subs: Promise<Unlisten>[] = [
    // The answered promise is the emulator's receipt, which the shell turns into flow control.
    events.terminalData((e) => registry.write(e.terminalId, e.data)),
    events.terminalClosed((e) => {
      registry.writeText(e.terminalId, closedLine(e));
      useSessionsStore.getState().markTerminalExited(e.terminalId);
    }),
    events.metrics((e) => {
      useMetricsStore.getState().push(e.sessionId, e.sample);
      evaluateAlerts(e.sessionId, e.sample);
    }),
    events.metricsError((e) => useMetricsStore.getState().setError(e.sessionId, e.message)),
    events.transferUpdate((job) => {
      const before = useTransfersStore.getState().jobs[job.id];
      useTransfersStore.getState().apply(job);
      // The core sends a finished job again when a control request reaches it late; say so once.
      if (isFinished(job) && !(before && isFinished(before))) announceTransfer(job);
    }),
    events.deployUpdate((run) => {
      const before = useDeployStore.getState().byId[run.id];
      useDeployStore.getState().apply(run);
      adoptHookTerminal(run);
      // A finished run is sent again when a cancel reaches the core late; announce it once.
      if (isFinished(run) && !(before && isFinished(before))) {
        const t = deployToast(run);
        if (t) toast[t.kind](t.title, { description: t.description });
        invalidate(["sftp", run.sessionId]);
      }
    }),
    events.servicesUpdate((run) => {
      const before = useServicesStore.getState().byId[run.id];
      useServicesStore.getState().apply(run);
      // A finished run sent again (a late cancel, a replayed event) is announced only the first time.
      if (isFinished(run) && !(before && isFinished(before))) announceServiceRun(run);
    }),
    events.forwardUpdate((t) => useForwardsStore.getState().apply(t)),
    events.sessionDisconnected((e) => {
      clearSessionForwards(e.sessionId);
      handleSessionDisconnected(e.sessionId, e.profileId);
    }),
    events.sshInteractive((e) => useConnectionStore.getState().pushInteractive(e)),
  ];
  const unlisten = await Promise.all(subs);
  return () => {
    for (const u of unlisten) u();
  };
}
