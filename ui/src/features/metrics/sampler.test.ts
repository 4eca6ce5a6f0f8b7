import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_INVENTORY, useInventoryStore } from "@/stores/inventory";
import { useMetricsStore } from "@/stores/metrics";
import { useSessionsStore } from "@/stores/sessions";
import { metricsSample } from "@/test/metricsSample";
import { plainVault } from "@/test/plainVault";
import { installScriptedCore } from "@/test/scriptedCore";
import { sessionSnapshot } from "@/test/snapshots";
import { saveServer } from "@/features/inventory/store";
import type { ServerProfile } from "@/features/inventory/types";
import { provideVault } from "@/features/inventory/vault";
import { connectToServer } from "@/features/connection/connect";
import { disconnectSession, handleSessionDisconnected, resetConnectionState } from "@/features/connection/reconnect";
import { preloadSettled } from "@/features/terminal/preload";
import { ensureSudoPasswordForSession } from "@/features/services/sudoPassword";
import { samplerInterval } from "./sampler";

vi.mock("sonner", () => import("@/test/toastMock"));
vi.mock("@/features/services/sudoPassword", () => ({ ensureSudoPasswordForSession: vi.fn(async () => "sudo-pw") }));


let core: ReturnType<typeof installScriptedCore>;
let terminals = 0;

afterAll(() => preloadSettled());
beforeEach(() => {
  resetConnectionState();
  provideVault(plainVault);
  useInventoryStore.setState({ ...DEFAULT_INVENTORY });
  useSessionsStore.setState({ order: [], sessions: {}, activeSessionId: null });
  useMetricsStore.setState({ latest: {}, history: {}, errors: {} });
  core = installScriptedCore({
    ssh_connect: () => sessionSnapshot("s1"),
    ssh_sessions: () => [sessionSnapshot("s1"), sessionSnapshot("s2")],
    ssh_disconnect: () => null,
    terminal_open: () => `t${++terminals}`,
    terminal_close: () => null,
    terminal_resize: () => null,
    local_home: () => "/home/me",
    metrics_start: () => null,
  });
});
afterEach(() => {
  core.uninstall();
  provideVault(null);
  vi.useRealTimers();
});

const profile = (options: ServerProfile["options"] = {}) =>
  saveServer({ id: "p", label: "p", host: "p.lan", username: "root", options, secretCiphertext: JSON.stringify({ id: "p", s: { password: "pw" } }) }) as ServerProfile;

describe("the sampler's interval", () => {
  it.each([
    [{ metrics_interval_ms: 5000 }, 5000],
    [{}, 2000],
    [{ metrics_interval_ms: 0 }, 2000],
    [{ metrics_interval_ms: -10 }, 2000],
    [{ metrics_interval_ms: "750" }, 2000],
  ])("options %j give %i ms", (options, want) => {
    expect(samplerInterval({ options })).toBe(want);
  });
});

describe("the sampler in the connect flow", () => {
  it("starts after connecting, with the profile's interval and the server's sudo password", async () => {
    expect(await connectToServer(profile({ metrics_interval_ms: 5000 }))).toBe("s1");
    await vi.waitFor(() => expect(core.of("metrics_start")).toEqual([{ sessionId: "s1", intervalMs: 5000, sudoPassword: "sudo-pw" }]));
    expect(ensureSudoPasswordForSession).toHaveBeenCalledWith("s1");
  });

  it("a refused start goes to the status bar and the session stays", async () => {
    core.handlers.metrics_start = () => {
      throw { kind: "invalid", message: "metrics_start is not available in this build.", data: null };
    };
    expect(await connectToServer(profile())).toBe("s1");
    await vi.waitFor(() => expect(useMetricsStore.getState().errors.s1).toBe("metrics_start is not available in this build."));
    expect(useSessionsStore.getState().sessions.s1?.connectionState).toBe("live");
  });

  it("after a reconnect under a new id, the samples follow the tab and the sampler starts for the new id", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    profile({ metrics_interval_ms: 3000 });
    core.handlers.ssh_connect = () => sessionSnapshot("s2");
    useSessionsStore.getState().add(sessionSnapshot("s1"), "p");
    const sample = metricsSample();
    useMetricsStore.getState().push("s1", sample);

    handleSessionDisconnected("s1", "p");
    expect(useMetricsStore.getState().latest.s1).toBe(sample);
    await vi.advanceTimersByTimeAsync(5_000);
    await vi.waitFor(() => expect(useSessionsStore.getState().order).toEqual(["s2"]));

    expect(useMetricsStore.getState().latest).toEqual({ s2: sample });
    expect(useMetricsStore.getState().history.s2).toEqual([sample]);
    await vi.waitFor(() => expect(core.of("metrics_start")).toEqual([{ sessionId: "s2", intervalMs: 3000, sudoPassword: "sudo-pw" }]));
  });

  it("a drop that will not be reconnected clears the session's samples, and so does closing a tab", async () => {
    profile({ auto_reconnect: false });
    for (const id of ["s1", "s3"]) {
      useSessionsStore.getState().add(sessionSnapshot(id), "p");
      useMetricsStore.getState().push(id, metricsSample());
      useMetricsStore.getState().setError(id, "late failure");
    }
    handleSessionDisconnected("s1", "p");
    expect(useSessionsStore.getState().sessions.s1?.connectionState).toBe("offline");
    disconnectSession("s3");
    const { latest, history, errors } = useMetricsStore.getState();
    expect([latest, history, errors]).toEqual([{}, {}, {}]);
  });
});
