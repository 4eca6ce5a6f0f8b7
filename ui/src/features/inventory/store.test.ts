import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { DEFAULT_INVENTORY, useInventoryStore } from "@/stores/inventory";
import { persistHandle, whenHydrated } from "@/stores/persist";
import { useVaultStore } from "@/features/vault/persisted";
import { useSettingsStore } from "@/stores/settings";
import { installScriptedCore } from "@/test/scriptedCore";
import type { KnownHostRecord } from "@/types/ipc";
import {
  adoptKnownHosts,
  applyIncomingKnownHosts,
  deleteFolder,
  deleteServer,
  forgetHost,
  hydrateKnownHosts,
  liveServers,
  recordConnection,
  saveFolder,
  saveServer,
  setParanoidMode,
  trustHost,
} from "./store";
import type { KnownHost } from "./types";

const reset = () =>
  useInventoryStore.setState({
    ...DEFAULT_INVENTORY,
    dirty: { servers: [], folders: [], snippets: [], deployTargets: [], gitCheckouts: [], knownHosts: [] },
  });

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("inventory edits", () => {
  beforeEach(reset);

  it("creates a server from defaults and keeps identity fields across edits", async () => {
    const s = saveServer({ label: "web" });
    expect(s).toMatchObject({ port: 22, username: "root", authMethod: "password", revision: 1, deletedAt: null, address: "root@:22" });
    expect(s.createdAt).toBe(s.updatedAt);
    await new Promise((r) => setTimeout(r, 2));
    const e = saveServer({ id: s.id, host: "10.0.0.1", port: 2222 });
    expect(e).toMatchObject({ id: s.id, label: "web", createdAt: s.createdAt, revision: 1, address: "root@10.0.0.1:2222" });
    expect(e.updatedAt > s.updatedAt).toBe(true);
    expect(useInventoryStore.getState().dirty.servers).toEqual([s.id]);
  });

  it("tombstones instead of removing, leaves updatedAt, ignores unknown ids", () => {
    const s = saveServer({ label: "a" });
    deleteServer(s.id);
    deleteServer("nope");
    const stored = useInventoryStore.getState().servers[s.id];
    expect(stored.deletedAt).not.toBeNull();
    expect(stored.updatedAt).toBe(s.updatedAt);
    expect(liveServers()).toEqual([]);
    expect(Object.keys(useInventoryStore.getState().servers)).toEqual([s.id]);
  });

  it("sorts live servers by sortOrder then label", () => {
    saveServer({ label: "b" });
    saveServer({ label: "a" });
    saveServer({ label: "z", sortOrder: -1 });
    expect(liveServers().map((s) => s.label)).toEqual(["z", "a", "b"]);
  });

  it("deleting a folder ungroups its servers and marks all dirty", () => {
    const f = saveFolder({ name: "prod" });
    const a = saveServer({ label: "a", folder: f.id });
    const b = saveServer({ label: "b", folder: f.id });
    useInventoryStore.setState((st) => ({ dirty: { ...st.dirty, servers: [], folders: [] } }));
    deleteFolder(f.id);
    const st = useInventoryStore.getState();
    expect(st.folders[f.id].deletedAt).not.toBeNull();
    expect(st.servers[a.id]).toMatchObject({ folder: null, deletedAt: null, updatedAt: a.updatedAt });
    expect(st.servers[b.id].folder).toBeNull();
    expect(st.dirty.folders).toEqual([f.id]);
    expect(st.dirty.servers.sort()).toEqual([a.id, b.id].sort());
  });

  it("recording a connection counts it without marking dirty", () => {
    const s = saveServer({ label: "a" });
    useInventoryStore.setState((st) => ({ dirty: { ...st.dirty, servers: [] } }));
    recordConnection(s.id);
    expect(useInventoryStore.getState().servers[s.id]).toMatchObject({ connectionCount: 1 });
    expect(useInventoryStore.getState().dirty.servers).toEqual([]);
  });
});

describe("trusted host keys", () => {
  beforeEach(reset);
  let core: ReturnType<typeof installScriptedCore>;
  afterEach(() => core.uninstall());

  it("keeps one live record per address, never revives a tombstone, mirrors into the core", async () => {
    core = installScriptedCore({ known_hosts_trust: () => null, known_hosts_forget: () => null });
    const a = trustHost({ host: "h", port: 22, keyType: "ssh-ed25519", fingerprint: "SHA256:one" });
    const b = trustHost({ host: "h", port: 22, keyType: "ssh-rsa", fingerprint: "SHA256:two" });
    expect(b).toMatchObject({ id: a.id, keyType: "ssh-rsa", fingerprint: "SHA256:two", publicKey: "" });
    forgetHost("h", 22);
    const c = trustHost({ host: "h", port: 22, keyType: "ssh-ed25519", fingerprint: "SHA256:three" });
    expect(c.id).not.toBe(a.id);
    forgetHost("other", 2200);
    await flush();
    expect(core.of("known_hosts_trust").map((x) => (x.record as KnownHostRecord).fingerprint)).toEqual([
      "SHA256:one",
      "SHA256:two",
      "SHA256:three",
    ]);
    expect(core.of("known_hosts_forget")).toEqual([{ host: "h", port: 22 }, { host: "other", port: 2200 }]);
    expect(useInventoryStore.getState().dirty.knownHosts).toEqual([a.id, c.id]);
  });

  it("adopts the core's keys on a first start and is unbothered by failures", async () => {
    const rec = (host: string): KnownHostRecord => ({ host, port: 22, keyType: "ssh-ed25519", fingerprint: `SHA256:${host}`, acceptedAt: "2026-01-01T00:00:00Z" });
    core = installScriptedCore({
      known_hosts_list: () => [rec("a"), rec("b"), rec("c")],
      known_hosts_trust: () => {
        throw { kind: "io", message: "disk full", data: null };
      },
    });
    await hydrateKnownHosts();
    const st = useInventoryStore.getState();
    expect(Object.values(st.knownHosts).map((k) => k.host).sort()).toEqual(["a", "b", "c"]);
    expect(st.dirty.knownHosts).toHaveLength(3);
    expect((Object.values(st.knownHosts)[0] as KnownHost).acceptedAt).toBe("2026-01-01T00:00:00Z");
  });

  it("writes live inventory keys into the core when it has some", async () => {
    core = installScriptedCore({ known_hosts_trust: () => null, known_hosts_list: () => [], known_hosts_forget: () => null });
    trustHost({ host: "a", port: 22, keyType: "t", fingerprint: "f1" });
    trustHost({ host: "b", port: 22, keyType: "t", fingerprint: "f2" });
    forgetHost("b", 22);
    await flush();
    core.calls.length = 0;
    await hydrateKnownHosts();
    expect(core.of("known_hosts_trust").map((x) => (x.record as KnownHostRecord).host)).toEqual(["a"]);
  });

  it("never replaces a key the core trusts with a different one, at start or from a pull", async () => {
    const held: KnownHostRecord[] = [{ host: "a", port: 22, keyType: "t", fingerprint: "core-fp", acceptedAt: "" }];
    core = installScriptedCore({ known_hosts_trust: () => null, known_hosts_list: () => held, known_hosts_forget: () => null });
    useInventoryStore.setState({
      knownHosts: {
        k1: { id: "k1", host: "a", port: 22, keyType: "t", fingerprint: "other-fp", deletedAt: null },
        k2: { id: "k2", host: "b", port: 22, keyType: "t", fingerprint: "b-fp", deletedAt: null },
      },
    });
    await hydrateKnownHosts();
    expect(core.of("known_hosts_trust").map((x) => (x.record as KnownHostRecord).host)).toEqual(["b"]);
    core.calls.length = 0;
    const pulled = (host: string, fingerprint: string) => ({ id: host, host, port: 22, keyType: "t", fingerprint, publicKey: "", acceptedAt: "", createdAt: "", updatedAt: "", revision: 1, deletedAt: null });
    await applyIncomingKnownHosts([pulled("a", "pulled-fp"), pulled("a2", "new-fp"), pulled("a", "core-fp")]);
    // The key the core already holds is not written again either (each trust rewrites its file).
    expect(core.of("known_hosts_trust").map((x) => (x.record as KnownHostRecord).fingerprint)).toEqual(["new-fp"]);
  });
});

describe("folding pulled host keys", () => {
  const key = (id: string, over: Partial<KnownHost> = {}): KnownHost => ({
    id,
    createdAt: "c",
    updatedAt: "u",
    revision: 1,
    deletedAt: null,
    host: "h",
    port: 22,
    keyType: "t",
    fingerprint: `fp-${id}`,
    publicKey: "",
    acceptedAt: "a",
    ...over,
  });

  it.each([
    {
      name: "a live cloud twin of a dirty local key keeps the local key under the cloud id, dirty",
      local: [key("L", { fingerprint: "mine" })],
      incoming: [key("C", { revision: 7, createdAt: "cc" })],
      dirty: ["L"],
      want: { C: { fingerprint: "mine", revision: 7, createdAt: "cc" } },
      wantDirty: ["C"],
    },
    {
      name: "a tombstone for an address whose local twin is dirty leaves nothing",
      local: [key("L")],
      incoming: [key("C", { deletedAt: "d" })],
      dirty: ["L"],
      want: {},
      wantDirty: [],
    },
    {
      name: "a clean twin is replaced by the cloud's record",
      local: [key("L")],
      incoming: [key("C", { fingerprint: "cloud" })],
      dirty: [],
      want: { C: { fingerprint: "cloud" } },
      wantDirty: [],
    },
    {
      name: "a dirty local record under the same id stays for the push",
      local: [key("X", { fingerprint: "mine" })],
      incoming: [key("X", { fingerprint: "cloud" })],
      dirty: ["X"],
      want: { X: { fingerprint: "mine" } },
      wantDirty: ["X"],
    },
    {
      name: "a tombstone removes a clean record of its id",
      local: [key("X")],
      incoming: [key("X", { deletedAt: "d" })],
      dirty: [],
      want: {},
      wantDirty: [],
    },
    {
      name: "two pulled keys for one address: the second replaces the first, which carried the dirty key",
      local: [key("L", { fingerprint: "mine" })],
      incoming: [key("C1", { revision: 2 }), key("C2", { revision: 3 })],
      dirty: ["L"],
      want: { C2: { fingerprint: "mine", revision: 3 } },
      wantDirty: ["C2"],
    },
    {
      name: "a record moved to another address is no twin of its old address",
      local: [key("M", { host: "old" }), key("N", { host: "new" })],
      incoming: [key("M", { host: "new", fingerprint: "moved" }), key("O", { host: "old" })],
      dirty: [],
      want: { M: { host: "new", fingerprint: "moved" }, O: { host: "old" } },
      wantDirty: [],
    },
    {
      name: "the same host on another port, or the port as text, is another address",
      local: [key("P", { port: 2222 }), key("Q", { port: "22" as unknown as number })],
      incoming: [key("C")],
      dirty: ["P", "Q"],
      want: { P: { port: 2222 }, Q: {}, C: {} },
      wantDirty: ["P", "Q"],
    },
  ])("$name", ({ local, incoming, dirty, want, wantDirty }) => {
    const out = adoptKnownHosts(Object.fromEntries(local.map((k) => [k.id, k])), incoming, dirty);
    expect(Object.keys(out.map).sort()).toEqual(Object.keys(want).sort());
    for (const [id, fields] of Object.entries(want)) expect(out.map[id]).toMatchObject(fields);
    expect(out.dirty).toEqual(wantDirty);
  });
});

describe("paranoid mode", () => {
  beforeEach(reset);
  afterEach(() => {
    useSettingsStore.getState().set("paranoidMode", false);
    useVaultStore.setState({ key: null });
  });

  it("seals a saved server; memory keeps the plain fields, the file holds placeholders", async () => {
    await whenHydrated(useInventoryStore);
    useVaultStore.setState({ key: new Uint8Array(32).fill(7) });
    useSettingsStore.getState().set("paranoidMode", true);
    const s = saveServer({ label: "secret box", host: "10.1.2.3" });
    expect(s.metadataCiphertext).not.toBe("");
    expect(useInventoryStore.getState().servers[s.id]).toMatchObject({ label: "secret box", host: "10.1.2.3" });
    await persistHandle(useInventoryStore).flush();
    const file = JSON.parse(window.localStorage.getItem("kavrin.inventory") ?? "{}");
    expect(file.state.servers[s.id]).toMatchObject({ label: "Encrypted server", host: "0.0.0.0", metadataCiphertext: s.metadataCiphertext });
    expect(JSON.stringify(file)).not.toContain("10.1.2.3");
  });

  it("refuses to change without the vault key", () => {
    expect(() => setParanoidMode(true)).toThrow("Unlock the vault before changing paranoid mode.");
  });
});
