import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { emit, listenerCount } from "@/lib/shell";
import { queryClient } from "@/lib/queryClient";
import { EVENT_NAMES } from "@/lib/ipc";
import * as registry from "@/features/terminal/registry";
import { startCoreMirrors } from "@/app/boot";
import { useDeployStore, useForwardsStore, useServicesStore } from "@/stores/jobs";
import { useTransfersStore } from "@/stores/transfers";
import { transferJob as job } from "@/test/transferJob";
import { serviceRun } from "@/test/serviceRun";
import { useSessionsStore } from "@/stores/sessions";
import { useMetricsStore } from "@/stores/metrics";
import type { DeployRun, ForwardTunnel, SessionSnapshot } from "@/types/ipc";
import { closedLine, deployToast, startEventBridge, transferToast } from "./bridge";

const snapshot = (id: string): SessionSnapshot => ({
  id,
  profileId: "p1",
  host: "web",
  port: 22,
  username: "deploy",
  banner: null,
  connectedAt: "2026-01-01T00:00:00+00:00",
  jumpCount: 0,
  environment: { hostname: "web", os: "Ubuntu", kernel: "6", homeDir: "/home/deploy", shell: "/bin/bash", cpuCores: 2 },
});

const tunnel = (over: Partial<ForwardTunnel>): ForwardTunnel => ({
  id: "t1",
  sessionId: "s1",
  kind: "local",
  bindHost: "127.0.0.1",
  bindPort: 8080,
  targetHost: "localhost",
  targetPort: 80,
  status: "listening",
  error: null,
  connections: 0,
  ...over,
});

let stop: (() => void) | null = null;
afterEach(() => {
  stop?.();
  stop = null;
  delete window.__KAVRIN__;
  useTransfersStore.setState({ jobs: {}, touched: new Set() });
  useForwardsStore.setState({ byId: {}, touched: new Set() });
  useSessionsStore.setState({ order: [], sessions: {}, activeSessionId: null });
});

describe("event routing", () => {
  beforeEach(async () => {
    stop = await startEventBridge();
  });

  it("subscribes to each of the ten events once and removes them on stop", () => {
    for (const name of Object.values(EVENT_NAMES)) expect(listenerCount(name), name).toBe(1);
    stop!();
    stop = null;
    for (const name of Object.values(EVENT_NAMES)) expect(listenerCount(name), name).toBe(0);
  });

  it.each([
    [{ terminalId: "t", exitCode: null, signal: null }, "exit code 0"],
    [{ terminalId: "t", exitCode: 130, signal: null }, "exit code 130"],
    [{ terminalId: "t", exitCode: 1, signal: "KILL" }, "signal KILL"],
  ])("terminal://closed %j writes the reason %s", (payload, reason) => {
    expect(closedLine(payload)).toBe(`\r\n\x1b[2m— session ended (${reason}) —\x1b[0m\r\n`);
  });

  it("terminal://closed writes to the terminal and marks its tab exited; data flows into the registry", async () => {
    useSessionsStore.getState().add(snapshot("s1"), "web");
    useSessionsStore.getState().addTerminal("s1", { id: "term1", title: "Shell 1", exited: false });
    registry.acquire("s1", "term1");
    // The data handler answers the emulator's receipt, which the shell waits for.
    const receipt = emit("terminal://data", { terminalId: "term1", data: btoa("hello"), stderr: false });
    expect(receipt).toBeInstanceOf(Promise);
    emit("terminal://closed", { terminalId: "term1", exitCode: 2, signal: null });
    await receipt;
    await registry.flush("term1");
    expect(registry.bufferText("term1")).toBe("hello\n— session ended (exit code 2) —");
    expect(useSessionsStore.getState().sessions.s1.terminals[0].exited).toBe(true);
    // Unknown terminals are ignored rather than created.
    emit("terminal://data", { terminalId: "ghost", data: btoa("x"), stderr: false });
    expect(registry.lookup("ghost")).toBeUndefined();
    registry.release("term1");
  });

  it("forward://update: closed removes, anything else inserts or replaces; a drop clears the session's tunnels", () => {
    emit("forward://update", tunnel({ id: "a" }));
    emit("forward://update", tunnel({ id: "b", sessionId: "s2" }));
    emit("forward://update", tunnel({ id: "a", connections: 3 }));
    expect(useForwardsStore.getState().byId.a.connections).toBe(3);
    emit("forward://update", tunnel({ id: "a", status: "closed" }));
    expect(Object.keys(useForwardsStore.getState().byId)).toEqual(["b"]);
    useSessionsStore.getState().add(snapshot("s2"), "db");
    emit("session://disconnected", { profileId: "p1", sessionId: "s2" });
    expect(useForwardsStore.getState().byId).toEqual({});
    expect(useSessionsStore.getState().sessions.s2.connectionState).toBe("offline");
  });

  it("transfer://update mirrors the job, announces its end once and marks that side's listings stale", () => {
    const success = vi.spyOn(toast, "success");
    const error = vi.spyOn(toast, "error");
    const keys = [["sftp", "s1", "/srv"], ["sftp", "s2", "/srv"], ["local", "/home/me"]];
    for (const k of keys) queryClient.setQueryData(k, { path: k[k.length - 1], entries: [] });
    const stale = () => keys.filter((k) => queryClient.getQueryState(k)?.isInvalidated).map((k) => k.join(":"));

    emit("transfer://update", job({ id: "up", status: "running" }));
    expect(useTransfersStore.getState().jobs.up.status).toBe("running");
    expect(stale()).toEqual([]);
    emit("transfer://update", job({ id: "up", status: "completed", filesTotal: 2 }));
    expect(success).toHaveBeenCalledWith("Uploaded site", { description: "2 files" });
    expect(stale()).toEqual(["sftp:s1:/srv"]);
    // A late control request makes the core send the finished job again: no second notice.
    emit("transfer://update", job({ id: "up", status: "completed", filesTotal: 2 }));
    expect(success).toHaveBeenCalledTimes(1);

    emit("transfer://update", job({ id: "down", kind: "download", status: "failed", error: "No space left on device" }));
    expect(error).toHaveBeenCalledWith("Download of site failed", { description: "No space left on device" });
    expect(stale()).toEqual(["sftp:s1:/srv", "local:/home/me"]);
    success.mockRestore();
    error.mockRestore();
    queryClient.clear();
  });

  it("deploy://update mirrors the run and announces its end once", () => {
    const success = vi.spyOn(toast, "success");
    const base = { id: "d1", sessionId: "s1", label: "site", release: null, added: 2, changed: 0, log: [], hookTerminalId: null } as unknown as DeployRun;
    emit("deploy://update", { ...base, status: "uploading" });
    expect(useDeployStore.getState().byId.d1.status).toBe("uploading");
    emit("deploy://update", { ...base, status: "completed" });
    // A cancel that reaches the core after the run ended makes it send the run again.
    emit("deploy://update", { ...base, status: "completed" });
    expect(success).toHaveBeenCalledTimes(1);
    expect(success).toHaveBeenCalledWith("Deployed site", { description: "2 files" });
    success.mockRestore();
    useDeployStore.setState({ byId: {}, touched: new Set() });
  });

  it("services://update mirrors the run and announces its end once, refreshing the session's lists", () => {
    const calls: string[] = [];
    const spies = (["success", "error", "message", "info"] as const).map((k) =>
      vi.spyOn(toast, k).mockImplementation((text: unknown) => {
        calls.push(`${k}:${String(text)}`);
        return "id";
      }),
    );
    const keys = [["services", "probe", "s1"], ["docker", "ps", "s1"], ["systemd", "list", "s1"], ["services", "probe", "s2"]];
    const stale = () => keys.filter((k) => queryClient.getQueryState(k)?.isInvalidated).map((k) => k.join(":"));
    const refresh = () => keys.forEach((k) => queryClient.setQueryData(k, []));
    refresh();
    emit("services://update", serviceRun({ status: "running", log: ["apt-get update"] }));
    expect(useServicesStore.getState().byId.r1.log).toEqual(["apt-get update"]);
    expect([calls, stale()]).toEqual([[], []]);
    for (const [run, said] of [
      [serviceRun({ status: "completed" }), "success:Installed Node.js"],
      [serviceRun({ id: "r2", action: "uninstall", status: "completed" }), "success:Removed Node.js"],
      [serviceRun({ id: "r3", status: "failed", error: "E: boom" }), "error:Node.js install failed"],
      [serviceRun({ id: "r4", status: "cancelled" }), null],
    ] as const) {
      calls.length = 0;
      refresh();
      emit("services://update", run);
      expect(calls).toEqual(said ? [said] : []);
      expect(stale()).toEqual(["services:probe:s1", "docker:ps:s1", "systemd:list:s1"]);
      // The same finished run again (a late cancel's answer): nothing more.
      calls.length = 0;
      emit("services://update", run);
      expect(calls).toEqual([]);
    }
    for (const s of spies) s.mockRestore();
    useServicesStore.setState({ byId: {}, touched: new Set() });
    queryClient.clear();
  });

  it("metrics events feed the metrics store", () => {
    const sample = { timestamp: "t" } as never;
    emit("metrics://error", { sessionId: "s1", message: "sampler died" });
    expect(useMetricsStore.getState().errors.s1).toBe("sampler died");
    emit("metrics://update", { sessionId: "s1", sample });
    expect(useMetricsStore.getState().latest.s1).toBe(sample);
    expect(useMetricsStore.getState().errors.s1).toBeUndefined();
  });
});

describe("announcements", () => {
  it.each([
    [job({ status: "completed", filesTotal: 1 }), { kind: "success", title: "Uploaded site", description: "1 file" }],
    [job({ status: "completed", filesTotal: 3, skipped: 2, kind: "download" }), { kind: "success", title: "Downloaded site", description: "3 files, 2 symlinks skipped" }],
    [job({ status: "failed", error: "Permission denied" }), { kind: "error", title: "Upload of site failed", description: "Permission denied" }],
    [job({ status: "failed", error: null, kind: "download" }), { kind: "error", title: "Download of site failed", description: undefined }],
    [job({ status: "cancelled" }), null],
  ])("transfer %#", (j, expected) => expect(transferToast(j)).toEqual(expected));

  const run = (over: Partial<DeployRun>) => ({ label: "app", added: 0, changed: 0, release: null, error: null, ...over }) as DeployRun;
  it.each([
    [run({ status: "completed", release: "20260101T000000Z" }), "Nothing to copy — already up to date · release 20260101T000000Z"],
    [run({ status: "completed", added: 2, changed: 1 }), "3 files"],
    [run({ status: "failed", error: "rsync failed\ndetails" }), "rsync failed"],
    [run({ status: "failed" }), "Unknown error"],
  ])("deploy %#", (r, description) => expect(deployToast(r)?.description).toBe(description));
});

describe("start-up order", () => {
  it("subscribes before fetching, and a stale list never overwrites a newer event", async () => {
    const order: string[] = [];
    let releaseList!: () => void;
    const listGate = new Promise<void>((r) => (releaseList = r));
    window.__KAVRIN__ = {
      invoke: vi.fn(async (cmd: string) => {
        order.push(`${cmd}@${listenerCount("transfer://update")}`);
        if (cmd === "transfer_list") {
          await listGate;
          return [job({ id: "j1", status: "running", bytesDone: 1 }), job({ id: "j2", status: "queued" })];
        }
        if (cmd === "forward_list") return [tunnel({ id: "gone" })];
        return [];
      }),
    };
    const done = startCoreMirrors();
    await vi.waitFor(() => expect(order.length).toBe(4));
    // Every list was asked for only after the subscriptions were in place.
    expect(order.every((o) => o.endsWith("@1"))).toBe(true);
    // While the list is in flight the job completes and a tunnel closes.
    emit("transfer://update", job({ id: "j1", status: "completed", bytesDone: 10 }));
    emit("forward://update", tunnel({ id: "gone", status: "closed" }));
    releaseList();
    await done;
    const jobs = useTransfersStore.getState().jobs;
    expect(jobs.j1.status).toBe("completed");
    expect(jobs.j2.status).toBe("queued");
    expect(useForwardsStore.getState().byId.gone).toBeUndefined();
    // The bridge started by startCoreMirrors stays; clear it for the next test.
    for (const name of Object.values(EVENT_NAMES)) expect(listenerCount(name)).toBeGreaterThan(0);
  });
});
