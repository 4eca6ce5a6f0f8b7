import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_INVENTORY, useInventoryStore } from "@/stores/inventory";
import { useMetricsStore } from "@/stores/metrics";
import { useSessionsStore } from "@/stores/sessions";
import { DisposableStore, registriesHolding, sessionRegistryNames, toDisposable } from "@/stores/sessionScope";
import { installScriptedCore } from "@/test/scriptedCore";
import type { MetricsSample, SessionSnapshot } from "@/types/ipc";
import { saveServer } from "@/features/inventory/store";
import type { ServerProfile, ServerSecret } from "@/features/inventory/types";
import { provideVault } from "@/features/inventory/vault";
import { remoteSource } from "@/features/files/source";
import { useSessionFilesStore } from "@/features/files/sessionFiles";
import { commandsTypedInSession, recordSessionCommand } from "@/features/terminal/history";
import { preloadSettled } from "@/features/terminal/preload";
import { isRecording, startRecording } from "@/features/terminal/recording";
import * as registry from "@/features/terminal/registry";
import { alertRuntime, evaluate } from "@/features/alerts/store";
// Loaded for its registry, so the check below covers it too.
import "@/features/workspace/Workspace";
import { connectToServer } from "./connect";
import { disconnectSession, handleSessionDisconnected, resetConnectionState } from "./reconnect";

const snapshot = (id: string): SessionSnapshot => ({
  id,
  profileId: "p",
  host: "target",
  port: 22,
  username: "root",
  banner: null,
  connectedAt: "2026-01-01T00:00:00+00:00",
  jumpCount: 0,
  environment: { hostname: "t", os: "Ubuntu", kernel: "6", homeDir: "/root", shell: "/bin/bash", cpuCores: 2 },
});

const testVault = {
  isUnlocked: () => true,
  ensureUnlocked: async () => true,
  protectionLevel: () => "low" as const,
  keyMissing: () => false,
  encrypt: async (id: string, s: ServerSecret) => JSON.stringify({ id, s }),
  decrypt: async (_id: string, t: string) => (JSON.parse(t) as { s: ServerSecret }).s,
};

let core: ReturnType<typeof installScriptedCore>;
let terminals = 0;

afterAll(() => preloadSettled());
beforeEach(() => {
  resetConnectionState();
  provideVault(testVault);
  useInventoryStore.setState({ ...DEFAULT_INVENTORY });
  useSessionsStore.setState({ order: [], sessions: {}, activeSessionId: null });
  saveServer({ id: "p", label: "p", host: "p.lan", username: "root", secretCiphertext: JSON.stringify({ id: "p", s: { password: "pw" } }) });
  core = installScriptedCore({
    ssh_connect: () => snapshot("s1"),
    ssh_sessions: () => [snapshot("s1"), snapshot("s2")],
    ssh_disconnect: () => null,
    terminal_open: () => `t${++terminals}`,
    terminal_close: () => null,
    terminal_resize: () => null,
    known_hosts_trust: () => null,
    local_home: () => "/home/me",
  });
});
afterEach(() => {
  core.uninstall();
  provideVault(null);
  vi.useRealTimers();
});

/** Fills the session's entry in each feature that keeps one; answers the first-output wait. */
function useEveryRegistry(sessionId: string): Promise<void> {
  recordSessionCommand(sessionId, "ls -la");
  remoteSource(sessionId);
  useSessionFilesStore.getState().setCurrentPath(sessionId, "/srv");
  startRecording(sessionId, "t-rec", { cols: 80, rows: 24 });
  evaluate(sessionId, { cpu: { usagePercent: 99 } } as MetricsSample);
  useMetricsStore.getState().push(sessionId, { cpu: { usagePercent: 99 } } as MetricsSample);
  return registry.sessionOutputShown(sessionId);
}

describe("a session's lifetime", () => {
  it("closing the tab leaves no entry for the session in any registry", async () => {
    expect(await connectToServer(useInventoryStore.getState().servers.p as ServerProfile)).toBe("s1");
    const terminalId = useSessionsStore.getState().sessions.s1!.activeTerminalId!;
    const firstOutput = useEveryRegistry("s1");
    expect(registriesHolding("s1")).toEqual(
      expect.arrayContaining([
        "typed commands",
        "remote file sources",
        "terminal emulators",
        "first-output waiters",
        "session files",
        "terminal recordings",
        "alert breach runs",
        "metrics",
        "session scope",
      ]),
    );

    disconnectSession("s1");

    expect(registriesHolding("s1")).toEqual([]);
    expect(useSessionFilesStore.getState().bySession.s1).toBeUndefined();
    expect(registry.lookup(terminalId)).toBeUndefined();
    expect(commandsTypedInSession("s1")).toEqual([]);
    expect(isRecording("s1", "t-rec")).toBe(false);
    expect(alertRuntime().breachStarts.s1).toBeUndefined();
    // A waiter of the closed session is answered, not left hanging.
    await firstOutput;
  });

  it("a reconnect moves the kept tab's data to the new id and releases the rest with the old one", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    core.handlers.ssh_connect = () => snapshot("s2");
    useSessionsStore.getState().add(snapshot("s1"), "p");
    registry.acquire("s1", "t0");
    useSessionsStore.getState().addTerminal("s1", { id: "t0", title: "Shell 1", exited: false });
    const oldSource = remoteSource("s1");
    void useEveryRegistry("s1");

    handleSessionDisconnected("s1", "p");
    await vi.advanceTimersByTimeAsync(5_000);
    await vi.waitFor(() => expect(useSessionsStore.getState().order).toEqual(["s2"]));

    expect(registriesHolding("s1")).toEqual([]);
    // What the tab shows goes with it: typed commands, its emulator, its file fields.
    expect(commandsTypedInSession("s2")).toEqual(["ls -la"]);
    // A recording follows its terminal; alert runs start afresh under the new id.
    expect(isRecording("s2", "t-rec")).toBe(true);
    expect(alertRuntime().breachStarts.s2).toBeUndefined();
    // The status bar's samples go on across the reconnect.
    expect(useMetricsStore.getState().history.s2).toHaveLength(1);
    expect(useSessionFilesStore.getState().bySession.s2?.currentPath).toBe("/srv");
    await vi.waitFor(() => expect(registry.lookup("t0")?.sessionId ?? registry.lookup(useSessionsStore.getState().sessions.s2!.activeTerminalId!)?.sessionId).toBe("s2"));
    // A file source is bound to its id: the new session gets its own.
    expect(remoteSource("s2")).not.toBe(oldSource);

    disconnectSession("s2");
    expect(registriesHolding("s2")).toEqual([]);
    expect(useSessionFilesStore.getState().bySession.s2).toBeUndefined();
  });

  it("every registry of per-session data is registered (so the checks above cover it)", () => {
    expect(sessionRegistryNames()).toEqual(
      expect.arrayContaining([
        "typed commands",
        "remote file sources",
        "terminal emulators",
        "first-output waiters",
        "sessions with output",
        "files pane shown",
        "closed by the user",
        "reconnect records",
        "session files",
        "terminal recordings",
        "alert breach runs",
        "metrics",
      ]),
    );
  });
});

describe("DisposableStore", () => {
  it("releases each item once, keeps going past a failing one, and releases late additions at once", () => {
    const released: string[] = [];
    const store = new DisposableStore();
    store.add(toDisposable(() => released.push("a")));
    store.add(
      toDisposable(() => {
        throw new Error("boom");
      }),
    );
    store.add(toDisposable(() => released.push("c")));
    expect(() => store.dispose()).toThrow("boom");
    store.dispose();
    expect(released).toEqual(["a", "c"]);
    store.add(toDisposable(() => released.push("late")));
    expect(released).toEqual(["a", "c", "late"]);
    expect(store.isDisposed).toBe(true);
  });
});
