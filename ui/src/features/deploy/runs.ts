// The deploy run mirror's controls and the run card's wording. The core owns the runs; the store
// (stores/jobs) only applies its records, so these forward to the core and adjust the mirror.

import { deploy } from "@/lib/ipc";
import { formatBitrate, formatBytes } from "@/lib/format";
import { isFinished, useDeployStore } from "@/stores/jobs";
import type { DeployRun, DeployStatus } from "@/types/ipc";

/** Shows "cancelling" at once for a live run, then asks the core; a finished run is left as it is. */
export async function cancel(runId: string): Promise<void> {
  const s = useDeployStore.getState();
  const run = s.byId[runId];
  if (run && !isFinished(run) && run.status !== "cancelling") s.apply({ ...run, status: "cancelling" });
  await deploy.cancel(runId);
}

/** Forgets the finished runs of every session, in the core and here. */
export async function clearFinished(): Promise<void> {
  await deploy.clearFinished();
  const s = useDeployStore.getState();
  for (const run of Object.values(s.byId)) if (isFinished(run)) s.remove(run.id);
}

export function progressPercent(run: Pick<DeployRun, "status" | "bytesDone" | "bytesTotal" | "filesDone" | "filesTotal">): number {
  if (run.status === "completed") return 100;
  if (run.bytesTotal > 0) return Math.min(100, Math.round((100 * run.bytesDone) / run.bytesTotal));
  if (run.filesTotal > 0) return Math.round((100 * run.filesDone) / run.filesTotal);
  return 0;
}

/** Newest first; `startedAt` is an ISO time, so text order is time order. */
export function selectRuns(byId: Record<string, DeployRun>, sessionId?: string | null): DeployRun[] {
  const list = Object.values(byId).filter((r) => sessionId === undefined || r.sessionId === sessionId);
  return list.sort((a, b) => (a.startedAt < b.startedAt ? 1 : a.startedAt > b.startedAt ? -1 : 0));
}

export const STATUS_LABELS: Record<DeployStatus, string> = {
  preparing: "Preparing…",
  scanning: "Comparing…",
  setup: "Setup",
  uploading: "Uploading",
  hook: "Post-deploy",
  restarting: "Restarting",
  publishing: "Switching",
  cancelling: "Stopping…",
  completed: "Done",
  failed: "Failed",
  cancelled: "Cancelled",
};

const STEP_WORDING: Record<string, string> = {
  prepare: "while preparing the remote directory",
  setup: "during setup",
  scan: "while comparing files",
  upload: "while uploading",
  hook: "during a post-deploy command",
  restart: "while restarting the service",
  publish: "while switching the release",
};

export const statusLabel = (status: DeployStatus): string => STATUS_LABELS[status] ?? status;

const firstLine = (text: string | null): string => (text ?? "").split("\n")[0].trim() || "Unknown error";

export function runDetail(run: DeployRun): string {
  switch (run.status) {
    case "failed": {
      const line = firstLine(run.error);
      return run.failedStep ? `Failed ${STEP_WORDING[run.failedStep] ?? run.failedStep}. ${line}` : line;
    }
    case "completed": {
      const n = run.added + run.changed;
      return n === 0 ? "Already up to date" : `${n} files · ${formatBytes(run.bytesTotal)}`;
    }
    case "uploading": {
      const base = `${run.filesDone}/${run.filesTotal} files · ${formatBytes(run.bytesDone)} / ${formatBytes(run.bytesTotal)}`;
      return run.bytesPerSecond > 0 ? `${base} · ${formatBitrate(run.bytesPerSecond)}` : base;
    }
    case "cancelling":
      return "Waiting for the current step to abort";
    default:
      return run.currentPath || statusLabel(run.status);
  }
}

export type RunTone = "danger" | "success" | "warning" | "accent";

export function runTone(status: DeployStatus): RunTone {
  if (status === "failed") return "danger";
  if (status === "completed") return "success";
  if (status === "cancelled" || status === "cancelling") return "warning";
  return "accent";
}

/** A run of this session that is not finished, on the target's remote path and this device's folder. */
export function isTargetRunning(runs: readonly DeployRun[], sessionId: string, remotePath: string, localPath: string): boolean {
  return runs.some((r) => r.sessionId === sessionId && !isFinished(r) && r.remotePath === remotePath && r.localPath === localPath);
}
