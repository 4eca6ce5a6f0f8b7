import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emit } from "@/lib/shell";
import { EVENT_NAMES } from "@/lib/ipc";
import { startEventBridge } from "@/features/events/bridge";
import { DEFAULT_INVENTORY, useInventoryStore } from "@/stores/inventory";
import { useSessionsStore } from "@/stores/sessions";
import { installScriptedCore, type Handler } from "@/test/scriptedCore";
import type { ConnectRequest, CoreError, InteractiveEvent, SessionSnapshot } from "@/types/ipc";
import { saveServer, serverDefaults } from "@/features/inventory/store";
import { useWorkspacesStore } from "@/features/workspaces/store";
import type { ServerProfile, ServerSecret } from "@/features/inventory/types";
import { provideVault } from "@/features/inventory/vault";
import { CYCLE_MESSAGE, MISSING_HOP_MESSAGE, SEALED_PROFILE_MESSAGE, connectToServer } from "./connect";
import { handleSessionDisconnected, resetConnectionState } from "./reconnect";
import { useConnectionStore } from "./store";
import { preloadSettled } from "@/features/terminal/preload";
import * as registry from "@/features/terminal/registry";

const snapshot = (id: string, over: Partial<SessionSnapshot> = {}): SessionSnapshot => ({
  id,
  profileId: "p",
  host: "target",
  port: 22,
  username: "root",
  banner: null,
  connectedAt: "2026-01-01T00:00:00+00:00",
  jumpCount: 0,
  environment: { hostname: "t", os: "Ubuntu", kernel: "6", homeDir: "/root", shell: "/bin/bash", cpuCores: 2 },
  ...over,
});

const unknownKey = (host: string, fingerprint: string): CoreError => ({
  kind: "host_key_unknown",
  message: `Unknown host key for ${host}:22`,
  data: { host, port: 22, fingerprint, keyType: "ssh-ed25519" },
});
const authError = (user: string): CoreError => ({
  kind: "auth",
  message: `Authentication failed for ${user}. Server still offers: password`,
  data: { user, hint: "Server still offers: password" },
});
const connectError: CoreError = { kind: "connect", message: "Connection refused", data: null };

// The vault stand-in: seals as tagged JSON bound to the record id.
const testVault = {
  isUnlocked: () => true,
  ensureUnlocked: async () => true,
  protectionLevel: () => "low" as const,
  keyMissing: () => false,
  encrypt: async (id: string, s: ServerSecret) => JSON.stringify({ id, s }),
  decrypt: async (id: string, t: string) => {
    const v = JSON.parse(t) as { id: string; s: ServerSecret };
    if (v.id !== id) throw new Error("wrong record");
    return v.s;
  },
};
const sealed = (id: string, s: ServerSecret) => JSON.stringify({ id, s });

function server(id: string, over: Partial<ServerProfile> = {}, secret: ServerSecret | null = { password: `pw-${id}` }) {
  return saveServer({ id, label: id, host: `${id}.lan`, username: "root", ...over, secretCiphertext: secret ? sealed(id, secret) : "" });
}

/** ssh_connect answers from a list of outcomes, in order; the last repeats. */
function connectScript(outcomes: (CoreError | SessionSnapshot | ((req: ConnectRequest) => Promise<SessionSnapshot>))[]): Handler {
  let i = 0;
  return (args) => {
    const o = outcomes[Math.min(i++, outcomes.length - 1)];
    if (typeof o === "function") return o(args.request as ConnectRequest);
    if ("kind" in o) throw o;
    return o;
  };
}

const requests = (core: ReturnType<typeof installScriptedCore>) => core.of("ssh_connect").map((a) => a.request as ConnectRequest);

/** Answers every dialog as it appears, recording what was asked. */
function answerDialogs(opts: { hostKey?: boolean; credentials?: ServerSecret | null }) {
  const asked: string[] = [];
  const unsub = useConnectionStore.subscribe((s) => {
    if (s.hostKeyRequest) {
      asked.push(`host:${s.hostKeyRequest.prompt.host}`);
      queueMicrotask(() => useConnectionStore.getState().resolveHostKey(opts.hostKey ?? true));
    }
    if (s.credentialRequest && !asked.includes(`cred#${s.credentialRequest.id}`)) {
      const r = s.credentialRequest;
      asked.push(`cred#${r.id}`, `cred:${r.profile.id}:${r.reason}`);
      queueMicrotask(() =>
        useConnectionStore.getState().resolveCredentials(opts.credentials === null ? null : { secret: opts.credentials ?? { password: "typed" }, authMethod: "password" }),
      );
    }
  });
  return { asked: () => asked.filter((a) => !a.startsWith("cred#")), stop: unsub };
}

// A connect starts loading the terminal pane and xterm.js; the file must not end with those in flight.
afterAll(() => preloadSettled());

let core: ReturnType<typeof installScriptedCore>;
let dialogs: ReturnType<typeof answerDialogs> | null = null;

beforeEach(() => {
  resetConnectionState();
  provideVault(testVault);
  useInventoryStore.setState({ ...DEFAULT_INVENTORY, dirty: { servers: [], folders: [], snippets: [], deployTargets: [], gitCheckouts: [], knownHosts: [] } });
  useSessionsStore.setState({ order: [], sessions: {}, activeSessionId: null });
  useConnectionStore.setState({ connecting: [], errors: {}, reconnecting: [], hostKeyQueue: [], credentialQueue: [], hostKeyRequest: null, credentialRequest: null, interactiveQueue: [] });
});
afterEach(() => {
  dialogs?.stop();
  dialogs = null;
  core.uninstall();
  provideVault(null);
  vi.useRealTimers();
});

function coreWith(connect: Handler) {
  core = installScriptedCore({
    ssh_connect: connect,
    ssh_sessions: () => [snapshot("s1")],
    ssh_disconnect: () => null,
    ssh_interactive_respond: () => null,
    known_hosts_trust: () => null,
    local_home: () => "/home/me",
  });
  return core;
}

describe("the attempt loop", () => {
  it("asks about an unknown host key, trusts it in both stores and connects with it accepted", async () => {
    server("p");
    coreWith(connectScript([unknownKey("p.lan", "SHA256:abc"), snapshot("s1")]));
    dialogs = answerDialogs({ hostKey: true });
    const id = await connectToServer(useInventoryStore.getState().servers.p as ServerProfile);
    expect(id).toBe("s1");
    const [first, second] = requests(core);
    expect(first).toMatchObject({ host: "p.lan", port: 22, username: "root", credentials: { type: "password", password: "pw-p" }, acceptFingerprints: [], jumps: [], profileId: "p", resumeSessionId: null });
    expect(second.acceptFingerprints).toEqual(["SHA256:abc"]);
    expect(Object.values(useInventoryStore.getState().knownHosts)).toMatchObject([{ host: "p.lan", port: 22, fingerprint: "SHA256:abc" }]);
    expect(core.of("known_hosts_trust")).toHaveLength(1);
    expect(useSessionsStore.getState().sessions.s1).toMatchObject({ label: "p", connectionState: "live" });
    expect(useInventoryStore.getState().servers.p).toMatchObject({ connectionCount: 1 });
    expect(useConnectionStore.getState()).toMatchObject({ connecting: [], errors: {} });
  });

  it("declining the host key ends with null, no error text and no trusted key", async () => {
    server("p");
    coreWith(connectScript([unknownKey("p.lan", "SHA256:abc")]));
    dialogs = answerDialogs({ hostKey: false });
    expect(await connectToServer(useInventoryStore.getState().servers.p as ServerProfile)).toBeNull();
    expect(useInventoryStore.getState().knownHosts).toEqual({});
    expect(useConnectionStore.getState().errors.p).toBe("");
  });

  it("re-prompts once after a refused login, then fails with the core's auth error", async () => {
    server("p");
    coreWith(connectScript([authError("root")]));
    dialogs = answerDialogs({ credentials: { password: "second try" } });
    await expect(connectToServer(useInventoryStore.getState().servers.p as ServerProfile)).rejects.toMatchObject({ kind: "auth" });
    expect(requests(core).map((r) => r.credentials)).toEqual([
      { type: "password", password: "pw-p" },
      { type: "password", password: "second try" },
    ]);
    expect(dialogs.asked()).toEqual(["cred:p:rejected"]);
    expect(useConnectionStore.getState().errors.p).toBe("Authentication failed for root. Server still offers: password");
  });

  it("asks the jump host that refused, not the target, and keeps the target's credentials", async () => {
    server("bastion", { username: "jump" });
    server("p", { jumpHost: "bastion" });
    coreWith(connectScript([authError("jump"), snapshot("s1")]));
    dialogs = answerDialogs({ credentials: { password: "bastion pw" } });
    expect(await connectToServer(useInventoryStore.getState().servers.p as ServerProfile)).toBe("s1");
    expect(dialogs.asked()).toEqual(["cred:bastion:rejected"]);
    const last = requests(core)[1];
    expect(last.credentials).toEqual({ type: "password", password: "pw-p" });
    expect(last.jumps).toEqual([{ host: "bastion.lan", port: 22, username: "jump", credentials: { type: "password", password: "bastion pw" } }]);
  });

  it.each([
    { name: "the bastion refuses on its own", probe: "refuses", asked: "bastion" },
    { name: "the bastion lets the probe in", probe: "admits", asked: "p" },
  ])("with the same user on both legs, finds who refused by signing in to the hop alone: $name", async ({ probe, asked }) => {
    server("bastion");
    server("p", { jumpHost: "bastion" });
    coreWith(
      connectScript([
        authError("root"),
        async (r) => {
          // The probe: the bastion as the only leg, outside any session tab.
          expect(r).toMatchObject({ host: "bastion.lan", jumps: [], profileId: null });
          if (probe === "refuses") throw authError("root");
          return snapshot("probe", { profileId: null });
        },
        snapshot("s1"),
      ]),
    );
    dialogs = answerDialogs({ credentials: { password: "typed" } });
    expect(await connectToServer(useInventoryStore.getState().servers.p as ServerProfile)).toBe("s1");
    expect(dialogs.asked()).toEqual([`cred:${asked}:rejected`]);
    expect(core.of("ssh_disconnect")).toEqual(probe === "admits" ? [{ sessionId: "probe" }] : []);
    const last = requests(core)[2];
    expect(last.jumps?.[0]?.credentials).toEqual({ type: "password", password: asked === "bastion" ? "typed" : "pw-bastion" });
    expect(last.credentials).toEqual({ type: "password", password: asked === "p" ? "typed" : "pw-p" });
  });

  it("asks for missing credentials; a cancelled dialog ends with null before the core is called", async () => {
    server("p", {}, null);
    coreWith(connectScript([snapshot("s1")]));
    dialogs = answerDialogs({ credentials: null });
    expect(await connectToServer(useInventoryStore.getState().servers.p as ServerProfile)).toBeNull();
    expect(dialogs.asked()).toEqual(["cred:p:missing"]);
    expect(core.of("ssh_connect")).toEqual([]);
  });

  it("expands a key path under the home folder before the core reads it", async () => {
    server("p", { authMethod: "private_key" }, { identityPath: "~/.ssh/id_ed25519" });
    coreWith(connectScript([snapshot("s1")]));
    await connectToServer(useInventoryStore.getState().servers.p as ServerProfile);
    expect(requests(core)[0].credentials).toEqual({ type: "identityFile", path: "/home/me/.ssh/id_ed25519", passphrase: null });
  });

  it("builds the request from the record the vault gate revealed, never from a redacted placeholder", async () => {
    const redacted = { host: "0.0.0.0", label: "Encrypted server", metadataCiphertext: "sealed-meta" };
    server("p", redacted);
    server("q", redacted);
    let unlocked = false;
    provideVault({
      ...testVault,
      isUnlocked: () => unlocked,
      ensureUnlocked: async () => {
        // Unlocking reveals the sealed fields of p only.
        unlocked = true;
        useInventoryStore.setState((s) => ({ servers: { ...s.servers, p: { ...s.servers.p, host: "real.lan" } } }));
        return true;
      },
    });
    coreWith(connectScript([snapshot("s1")]));
    const p = useInventoryStore.getState().servers.p as ServerProfile;
    expect(await connectToServer(p)).toBe("s1");
    expect(requests(core)[0]).toMatchObject({ host: "real.lan", credentials: { password: "pw-p" } });
    await expect(connectToServer(useInventoryStore.getState().servers.q as ServerProfile)).rejects.toThrow(SEALED_PROFILE_MESSAGE);
    expect(requests(core)).toHaveLength(1);
  });

  it("returns null for a second click while the first connect is under way", async () => {
    server("p");
    let release!: () => void;
    coreWith(connectScript([() => new Promise((r) => (release = () => r(snapshot("s1"))))]));
    const p = useInventoryStore.getState().servers.p as ServerProfile;
    const first = connectToServer(p);
    await vi.waitFor(() => expect(core.of("ssh_connect")).toHaveLength(1));
    expect(await connectToServer(p)).toBeNull();
    expect(useConnectionStore.getState().connecting).toEqual(["p"]);
    release();
    expect(await first).toBe("s1");
    expect(useConnectionStore.getState().connecting).toEqual([]);
  });

  it("answers keyboard-interactive rounds in the order they arrive", async () => {
    server("p");
    const stop = await startEventBridge();
    const round = (id: string): InteractiveEvent => ({ id, host: "p.lan", port: 22, username: "root", name: "", instruction: "", prompts: [{ prompt: "Code:", echo: false }] });
    coreWith(
      connectScript([
        async () => {
          emit(EVENT_NAMES.sshInteractive, round("r1"));
          emit(EVENT_NAMES.sshInteractive, round("r2"));
          await vi.waitFor(() => expect(core.of("ssh_interactive_respond")).toHaveLength(2));
          return snapshot("s1");
        },
      ]),
    );
    const pending = connectToServer(useInventoryStore.getState().servers.p as ServerProfile);
    await vi.waitFor(() => expect(useConnectionStore.getState().interactiveQueue).toHaveLength(2));
    expect(useConnectionStore.getState().interactiveQueue[0].event.id).toBe("r1");
    useConnectionStore.getState().answerInteractive(["123456"]);
    expect(useConnectionStore.getState().interactiveQueue.map((q) => q.event.id)).toEqual(["r2"]);
    useConnectionStore.getState().answerInteractive(null);
    expect(await pending).toBe("s1");
    expect(core.of("ssh_interactive_respond")).toEqual([
      { id: "r1", answers: ["123456"] },
      { id: "r2", answers: null },
    ]);
    stop();
  });
});

describe("finalising a new session", () => {
  it("asks for the first shell before the session listing answers, at the size the last terminal was fitted to", async () => {
    server("p", { options: { startup_commands: ["uptime"], environment: { LANG: "C" } } });
    let listed!: (v: SessionSnapshot[]) => void;
    coreWith(connectScript([snapshot("s1")]));
    core.handlers.ssh_sessions = () => new Promise<SessionSnapshot[]>((r) => (listed = r));
    core.handlers.terminal_open = () => "t1";
    core.handlers.terminal_resize = () => null;
    // A terminal fitted earlier in this window sets the size new shells open at.
    registry.acquire("old", "t0");
    await registry.whenReady("t0");
    registry.lookup("t0")?.emulator?.term.resize(132, 41);
    const connecting = connectToServer(useInventoryStore.getState().servers.p as ServerProfile);
    await vi.waitFor(() => expect(core.of("terminal_open")).toHaveLength(1));
    // The listing is still out: no tab yet.
    expect(core.of("ssh_sessions")).toHaveLength(1);
    expect(useSessionsStore.getState().order).toEqual([]);
    expect(core.of("terminal_open")[0]).toEqual({ sessionId: "s1", options: { cols: 132, rows: 41, startupCommands: ["uptime"], environment: [["LANG", "C"]] } });
    // The tab arrives with its shell in the same turn (the window renders them together), so the
    // pane is never built empty.
    const firstSeen: unknown[] = [];
    const unsub = useSessionsStore.subscribe((st) => {
      if (st.sessions.s1 && firstSeen.length === 0) {
        firstSeen.push(null);
        queueMicrotask(() => (firstSeen[0] = useSessionsStore.getState().sessions.s1.terminals));
      }
    });
    listed([snapshot("s1")]);
    expect(await connecting).toBe("s1");
    unsub();
    expect(firstSeen).toEqual([[{ id: "t1", title: "Shell 1", exited: false }]]);
    expect(useSessionsStore.getState().sessions.s1.activeTerminalId).toBe("t1");
    // The emulator starts at the shell's size, so fitting it into a pane of that shape sends no resize.
    await registry.whenReady("t1");
    expect(registry.dimensions("t1")).toEqual({ cols: 132, rows: 41 });
    expect(core.of("terminal_resize")).toEqual([{ sessionId: "old", terminalId: "t0", cols: 132, rows: 41 }]);
    registry.disposeSession("old");
    registry.disposeSession("s1");
  });

  it("shows the tab without waiting long for a slow shell, which joins it when it answers", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    server("p");
    let answer!: (id: string) => void;
    coreWith(connectScript([snapshot("s1")]));
    core.handlers.terminal_open = () => new Promise<string>((r) => (answer = r));
    const connecting = connectToServer(useInventoryStore.getState().servers.p as ServerProfile);
    await vi.advanceTimersByTimeAsync(999);
    expect(useSessionsStore.getState().order).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await connecting).toBe("s1");
    expect(useSessionsStore.getState().sessions.s1.terminals).toEqual([]);
    answer("t1");
    await vi.waitFor(() => expect(useSessionsStore.getState().sessions.s1.terminals).toEqual([{ id: "t1", title: "Shell 1", exited: false }]));
    registry.disposeSession("s1");
  });

  it("closes the shell of a session the listing no longer shows, and adds no tab", async () => {
    server("p");
    coreWith(connectScript([snapshot("s1")]));
    core.handlers.ssh_sessions = () => [];
    core.handlers.terminal_open = () => "t1";
    core.handlers.terminal_close = () => null;
    await connectToServer(useInventoryStore.getState().servers.p as ServerProfile);
    await vi.waitFor(() => expect(core.of("terminal_close")).toEqual([{ sessionId: "s1", terminalId: "t1" }]));
    expect(useSessionsStore.getState().order).toEqual([]);
    expect(registry.lookup("t1")).toBeUndefined();
  });
});

describe("the jump chain", () => {
  it.each([
    { name: "a cycle", setup: () => { server("a", { jumpHost: "p" }); server("p", { jumpHost: "a" }); }, message: CYCLE_MESSAGE },
    { name: "a self reference", setup: () => server("p", { jumpHost: "p" }), message: CYCLE_MESSAGE },
    { name: "a missing hop", setup: () => server("p", { jumpHost: "gone" }), message: MISSING_HOP_MESSAGE },
    {
      name: "a deleted hop",
      setup: () => {
        server("a");
        useInventoryStore.setState((s) => ({ servers: { ...s.servers, a: { ...s.servers.a, deletedAt: "2026-01-01T00:00:00Z" } } }));
        server("p", { jumpHost: "a" });
      },
      message: MISSING_HOP_MESSAGE,
    },
  ])("fails on $name before anything reaches the core", async ({ setup, message }) => {
    setup();
    coreWith(connectScript([snapshot("s1")]));
    await expect(connectToServer(useInventoryStore.getState().servers.p as ServerProfile)).rejects.toThrow(message);
    expect(core.of("ssh_connect")).toEqual([]);
    expect(useConnectionStore.getState().errors.p).toBe(message);
  });

  it("sends hops outer-most first and allows one host-key dialog per hop plus the target", async () => {
    server("c");
    server("b", { jumpHost: "c" });
    server("p", { jumpHost: "b" });
    coreWith(connectScript([unknownKey("c.lan", "f1"), unknownKey("b.lan", "f2"), unknownKey("p.lan", "f3"), unknownKey("p.lan", "f4")]));
    dialogs = answerDialogs({ hostKey: true });
    await expect(connectToServer(useInventoryStore.getState().servers.p as ServerProfile)).rejects.toMatchObject({ kind: "host_key_unknown" });
    expect(requests(core)[0].jumps?.map((j) => j.host)).toEqual(["c.lan", "b.lan"]);
    expect(dialogs.asked()).toEqual(["host:c.lan", "host:b.lan", "host:p.lan"]);
    expect(requests(core)[3].acceptFingerprints).toEqual(["f1", "f2", "f3"]);
  });

  it("fails for a hop without credentials when asking is declined", async () => {
    server("b", {}, null);
    server("p", { jumpHost: "b" });
    coreWith(connectScript([snapshot("s1")]));
    dialogs = answerDialogs({ credentials: null });
    await expect(connectToServer(useInventoryStore.getState().servers.p as ServerProfile)).rejects.toThrow("No credentials for jump host b.");
  });
});

describe("reconnecting", () => {
  it("waits 2, 4, 8, 16, then 30 seconds between silent attempts, then resumes the kept tab", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    server("p");
    const times: number[] = [];
    const start = Date.now();
    let fails = 7;
    coreWith(async (args) => {
      times.push(Date.now() - start);
      // Later rounds must stay silent: a host-key question there is not asked.
      if (fails-- > 0) throw times.length === 1 ? connectError : unknownKey("p.lan", "x");
      expect((args.request as ConnectRequest).resumeSessionId).toBe("s1");
      return snapshot("s2");
    });
    const sessions = useSessionsStore.getState();
    sessions.add(snapshot("s1"), "p");
    handleSessionDisconnected("s1", "p");
    expect(useSessionsStore.getState().sessions.s1.connectionState).toBe("reconnecting");
    expect(useConnectionStore.getState().reconnecting).toEqual(["s1"]);
    await vi.advanceTimersByTimeAsync(200_000);
    expect(times).toEqual([0, 2000, 6000, 14000, 30000, 60000, 90000, 120000]);
    expect(useConnectionStore.getState().hostKeyRequest).toBeNull();
    const st = useSessionsStore.getState();
    expect(st.order).toEqual(["s2"]);
    expect(st.sessions.s2).toMatchObject({ connectionState: "live", label: "p" });
    expect(useConnectionStore.getState().reconnecting).toEqual([]);
  });

  it("reconnects a server shared through a workspace, which this device holds no record of", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const profile = { ...serverDefaults(), id: "w", label: "shared-box", host: "w.lan", username: "deploy", authMethod: "agent", revision: 1, deletedAt: null } as ServerProfile;
    useWorkspacesStore.setState({
      inventories: {
        ws: { workspace: { id: "ws", name: "Team", description: "", myRole: "editor" }, myRole: "editor", wrappedWorkspaceKey: "", folders: [], servers: [{ profile, server: "w", secretCiphertext: "", metadataCiphertext: "" }] },
      },
    });
    try {
      let fails = 1;
      coreWith(async (args) => {
        if (fails-- > 0) throw connectError;
        expect(args.request as ConnectRequest).toMatchObject({ host: "w.lan", username: "deploy", resumeSessionId: "s1" });
        return snapshot("s2", { profileId: "w", host: "w.lan" });
      });
      useSessionsStore.getState().add(snapshot("s1", { profileId: "w", host: "w.lan" }), "w");
      handleSessionDisconnected("s1", "w");
      expect(useSessionsStore.getState().sessions.s1.connectionState).toBe("reconnecting");
      await vi.advanceTimersByTimeAsync(10_000);
      expect(core.of("ssh_connect")).toHaveLength(2);
      expect(useSessionsStore.getState().sessions.s2).toMatchObject({ connectionState: "live" });
    } finally {
      useWorkspacesStore.setState({ inventories: {} });
    }
  });

  it("leaves the tab offline when the profile turns reconnecting off", () => {
    server("p", { options: { auto_reconnect: false } });
    coreWith(connectScript([snapshot("s2")]));
    useSessionsStore.getState().add(snapshot("s1"), "p");
    handleSessionDisconnected("s1", "p");
    expect(useSessionsStore.getState().sessions.s1.connectionState).toBe("offline");
    expect(core.of("ssh_connect")).toEqual([]);
  });
});
