import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { api, ApiClient } from "@/lib/api";
import { decryptSecret, encryptSecret } from "@/lib/crypto/vault";
import { DEFAULT_INVENTORY, emptyDirty, useInventoryStore, type SyncedRecord } from "@/stores/inventory";
import { useAuthStore } from "@/features/account/persisted";
import { deleteServer, newRecord, saveServer, serverDefaults, trustHost } from "@/features/inventory/store";
import { useVaultStore } from "@/features/vault/persisted";
import { sealServer, toCloudPayload } from "@/lib/crypto/serverMetadata";
import { useSettingsStore } from "@/stores/settings";
import { startCloudDouble, type CloudDouble } from "@/test/cloudDouble";
import { installScriptedCore } from "@/test/scriptedCore";
import { toasts } from "@/test/toastMock";
import type { KnownHostRecord } from "@/types/ipc";
import { claimFor, dismissConflict, instant, keepCloud, keepMine, PUSH_BATCH, reset, syncNow } from "./engine";

vi.mock("sonner", () => import("@/test/toastMock"));

let double: CloudDouble;
let other: ApiClient; // a second device of the same account
let core: Map<string, KnownHostRecord>;
let coreListFails = false;
let userId = "";
let n = 0;

const inv = () => useInventoryStore.getState();
const pulls = (log: string[]) => log.filter((l) => l.startsWith("GET /api/v1/sync/pull"));
const pushes = (log: string[]) => log.filter((l) => l.startsWith("POST /api/v1/sync/push"));

async function since<T>(f: () => Promise<T>): Promise<[T, string[]]> {
  const before = double.requests().length;
  const out = await f();
  return [out, double.requests().slice(before)];
}

/** What the other device holds in the service for a record. */
async function remoteServer(id: string): Promise<SyncedRecord | undefined> {
  const res = await other.request<{ servers: SyncedRecord[] }>("/api/v1/sync/pull");
  return res.servers.find((s) => s.id === id);
}

const otherPush = (body: Record<string, unknown>) =>
  other.request<{ applied: Record<string, string[]>; conflicts: unknown[] }>("/api/v1/sync/push", { method: "POST", body });

const server = (fields: Record<string, unknown>): SyncedRecord => ({ ...newRecord(), ...serverDefaults(), ...fields }) as SyncedRecord;

beforeAll(async () => {
  double = await startCloudDouble();
  api.transport = double.transport;
  other = new ApiClient();
  other.transport = double.transport;
});
afterAll(() => double.stop());

beforeEach(async () => {
  // A fresh account for each test: nothing of another test's records meets this one.
  const pair = await api.request<{ access: string; refresh: string; user: { id: string } }>("/api/v1/auth/register", {
    method: "POST",
    auth: false,
    body: { email: `sync${++n}@test.example`, password: "long enough pw", displayName: "S" },
  });
  userId = pair.user.id;
  other.setTokens({ access: pair.access, refresh: pair.refresh });
  useAuthStore.setState({ tokens: { access: pair.access, refresh: pair.refresh }, user: pair.user, deviceId: null });
  useInventoryStore.setState({ ...DEFAULT_INVENTORY, dirty: emptyDirty(), ownerId: userId });
  useVaultStore.setState({ key: null });
  double.faults([]);
  toasts.length = 0;
  core = new Map();
  coreListFails = false;
  installScriptedCore({
    known_hosts_list: () => {
      if (coreListFails) throw { kind: "io", message: "known_hosts.json: unreadable", data: null };
      return [...core.values()];
    },
    known_hosts_trust: ({ record }) => void core.set(`${(record as KnownHostRecord).host}:${(record as KnownHostRecord).port}`, record as KnownHostRecord),
    known_hosts_forget: ({ host, port }) => void core.delete(`${String(host)}:${String(port)}`),
  });
});

describe("a sync run", () => {
  it("with nothing dirty pulls twice and pushes nothing; the next run starts at the service's cursor", async () => {
    const [, log] = await since(syncNow);
    expect(pulls(log)).toEqual(["GET /api/v1/sync/pull", "GET /api/v1/sync/pull"]);
    expect(pushes(log)).toEqual([]);
    const cursor = inv().syncCursor;
    expect(cursor).toMatch(/^\d{4}-\d\d-\d\dT.*Z$/);
    expect(inv().lastSyncAt).not.toBeNull();
    const [, again] = await since(syncNow);
    expect(pulls(again)[0]).toBe(`GET /api/v1/sync/pull?since=${encodeURIComponent(cursor!)}`);
    expect(inv()).toMatchObject({ syncing: false, lastSyncError: null });
  });

  it("does nothing signed out", async () => {
    useAuthStore.setState({ tokens: null });
    const [, log] = await since(syncNow);
    expect(log).toEqual([]);
    expect(inv().syncing).toBe(false);
  });

  it("pushes a new server, then takes the other device's edit with its revision", async () => {
    const s = saveServer({ label: "web", host: "10.0.0.1" });
    await syncNow();
    expect(inv().dirty.servers).toEqual([]);
    const remote = await remoteServer(s.id);
    expect(remote).toMatchObject({ label: "web", revision: 1 });
    await otherPush({ servers: [{ ...remote, label: "renamed", updatedAt: new Date(Date.now() + 1000).toISOString() }] });
    await syncNow();
    expect(inv().servers[s.id]).toMatchObject({ label: "renamed", revision: 2 });
  });

  it("settles a conflict by updatedAt as an instant: a newer local edit is forced, an older one gives way", async () => {
    const a = saveServer({ label: "a", host: "10.0.0.2" });
    const b = saveServer({ label: "b", host: "10.0.0.3" });
    await syncNow();
    const ra = (await remoteServer(a.id))!;
    const rb = (await remoteServer(b.id))!;
    // The other device edits both. Locally "a" is edited later, "b" earlier: at 10:00:00 without
    // milliseconds, which as text sorts after the remote's 10:00:00.500 but is the earlier instant.
    await otherPush({
      servers: [
        { ...ra, label: "a-remote", updatedAt: "2026-12-16T10:00:00.000Z" },
        { ...rb, label: "b-remote", updatedAt: "2026-12-16T10:00:00.500Z" },
      ],
    });
    useInventoryStore.setState((st) => ({
      servers: {
        ...st.servers,
        [a.id]: { ...st.servers[a.id], label: "a-local", updatedAt: "2026-12-16T11:00:00.000Z" },
        [b.id]: { ...st.servers[b.id], label: "b-local", updatedAt: "2026-12-16T10:00:00Z" },
      },
      dirty: { ...st.dirty, servers: [a.id, b.id] },
    }));
    const [, log] = await since(syncNow);
    expect(pushes(log)).toHaveLength(2);
    expect(inv().servers[a.id].label).toBe("a-local");
    expect((await remoteServer(a.id))!.label).toBe("a-local");
    expect(inv().servers[b.id].label).toBe("b-remote");
    expect(inv().dirty.servers).toEqual([]);
    expect(inv().conflicts).toEqual([]);
    expect(instant("not a time")).toBe(-Infinity);
  });

  it("a duplicate host takes the service's record and keeps the local credential, sealed under the new id", async () => {
    const key = crypto.getRandomValues(new Uint8Array(32));
    const first = server({ label: "theirs", host: "dup.example", username: "root" });
    await otherPush({ servers: [first] });
    useVaultStore.setState({ key });
    const mine = saveServer({ label: "mine", host: "dup.example", username: "root" });
    useInventoryStore.setState((st) => ({
      servers: { ...st.servers, [mine.id]: { ...st.servers[mine.id], secretCiphertext: encryptSecret(key, mine.id, { password: "pw1" } as never), updatedAt: new Date(Date.now() + 60_000).toISOString() } },
    }));
    await syncNow();
    expect(inv().servers[mine.id]).toBeUndefined();
    const took = inv().servers[first.id] as SyncedRecord & { secretCiphertext: string };
    expect(took.label).toBe("theirs");
    expect(decryptSecret(key, first.id, took.secretCiphertext)).toMatchObject({ password: "pw1" });
    // The resealed credential goes to the service with the next run.
    expect(inv().dirty.servers).toEqual([first.id]);
    await syncNow();
    expect(inv().dirty.servers).toEqual([]);
    expect(((await remoteServer(first.id)) as { secretCiphertext?: string }).secretCiphertext).toBe(took.secretCiphertext);
  });

  it("a server added here that the account already holds says which one, and offers what was typed", async () => {
    const orig = server({ label: "orig-box", host: "dup3.example", username: "root", notes: "" });
    await otherPush({ servers: [orig] });
    saveServer({ label: "new-box", host: "dup3.example", username: "root", notes: "rack 4" });
    await syncNow();
    expect(Object.values(inv().servers).map((x) => x.label)).toEqual(["orig-box"]);
    const told = toasts.find((t) => t[1] === "Already in your inventory as orig-box");
    expect(told?.[2]).toMatchObject({ description: "“new-box” has the address of a server you already have; what you typed differs in: label, notes." });
    (told![2] as { action: { onClick: () => void } }).action.onClick();
    await syncNow();
    expect(await remoteServer(orig.id)).toMatchObject({ label: "new-box", notes: "rack 4", host: "dup3.example" });
  });

  it("a duplicate host with the vault locked keeps the local record and its mark", async () => {
    await otherPush({ servers: [server({ label: "theirs", host: "dup2.example", username: "root" })] });
    const mine = saveServer({ label: "mine", host: "dup2.example", username: "root", secretCiphertext: "sealed-under-mine" });
    await syncNow();
    expect(inv().servers[mine.id]).toMatchObject({ label: "mine", secretCiphertext: "sealed-under-mine" });
    expect(inv().dirty.servers).toContain(mine.id);
  });

  it("removes a tombstone the service applied; keeps refused records dirty and says why", async () => {
    const s = saveServer({ label: "gone", host: "10.0.0.9" });
    await syncNow();
    deleteServer(s.id);
    const bad = saveServer({ label: "no host", host: "" });
    await syncNow();
    expect(inv().servers[s.id]).toBeUndefined();
    expect((await remoteServer(s.id))!.deletedAt).not.toBeNull();
    expect(inv().dirty.servers).toEqual([bad.id]);
    expect(toasts).toContainEqual(["error", "Some records could not be synced", { description: "no host: This field may not be blank." }]);
    // The same unchanged rejection is not told again at every run; an edit that is refused again is.
    const told = () => toasts.filter((t) => t[1] === "Some records could not be synced").length;
    await syncNow();
    await syncNow();
    expect(told()).toBe(1);
    saveServer({ id: bad.id, label: "still no host" });
    await syncNow();
    expect(toasts.at(-1)).toEqual(["error", "Some records could not be synced", { description: "still no host: This field may not be blank." }]);
  });

  it("keeps the mark of a record edited while the push was out", async () => {
    const s = saveServer({ label: "before", host: "10.0.0.4" });
    double.faults([{ method: "POST", path: "/api/v1/sync/push", delay_ms: 1000, times: 1 }]);
    const before = pushes(double.requests()).length;
    const run = syncNow();
    await vi.waitFor(() => expect(pushes(double.requests()).length).toBeGreaterThan(before), { timeout: 20_000, interval: 20 });
    saveServer({ id: s.id, label: "during" });
    await run;
    expect(inv().servers[s.id].label).toBe("during");
    expect(inv().dirty.servers).toEqual([s.id]);
    await syncNow();
    expect((await remoteServer(s.id))!.label).toBe("during");
  });

  it("a record still refused after the forced push waits in the conflicts list, dirty, until the user chooses", async () => {
    const s = saveServer({ label: "contested", host: "10.0.0.5" });
    double.faults([{ method: "POST", path: "/api/v1/sync/push", conflict_ids: [s.id], times: 2 }]);
    await syncNow();
    expect(inv().conflicts).toMatchObject([{ resource: "servers", id: s.id, label: "contested" }]);
    expect(inv().dirty.servers).toEqual([s.id]);
    // It is not pushed again while it waits, and a pull does not overwrite it.
    const [, log] = await since(syncNow);
    expect(pushes(log)).toEqual([]);
    expect(inv().conflicts).toHaveLength(1);
    // "Later" puts it off: the edit stays pending, and the next conflict shows it again.
    dismissConflict(s.id);
    expect(inv().conflicts).toEqual([]);
    expect(inv().dirty.servers).toEqual([s.id]);
    expect(inv().servers[s.id].label).toBe("contested");
    double.faults([{ method: "POST", path: "/api/v1/sync/push", conflict_ids: [s.id], times: 1 }]);
    const [, again] = await since(syncNow);
    expect(pushes(again)).toHaveLength(1);
    expect(inv().conflicts).toMatchObject([{ resource: "servers", id: s.id, label: "contested" }]);
    expect(inv().dirty.servers).toEqual([s.id]);
  });
});

describe("the conflicts banner's choices", () => {
  const entry = (local: SyncedRecord | null, remote: SyncedRecord | null) =>
    useInventoryStore.setState({ conflicts: [{ resource: "servers", id: "c1", label: "x", local, remote }], dirty: { ...emptyDirty(), servers: ["c1"] } });

  it("keep mine forces the local copy; a refusal keeps the entry and says so", async () => {
    const local = server({ id: "c1", label: "local", host: "10.1.0.1" });
    useInventoryStore.setState({ servers: { c1: local } });
    entry(local, null);
    double.faults([{ method: "POST", path: "/api/v1/sync/push", conflict_ids: ["c1"], times: 1 }]);
    await keepMine("c1");
    expect(toasts).toContainEqual(["error", "Could not keep the local copy", { description: "The cloud rejected the overwrite." }]);
    expect(inv().conflicts).toHaveLength(1);
    await keepMine("c1");
    expect(inv().conflicts).toEqual([]);
    expect(inv().dirty.servers).toEqual([]);
    expect((await remoteServer("c1"))!.label).toBe("local");
  });

  it.each([
    ["an edit", { label: "edited since" }],
    ["a delete", { deletedAt: "2026-12-18T00:00:00.000Z" }],
  ])("keep mine pushes the record as it is now, with %s made after the conflict appeared", async (_what, since) => {
    const snapshot = server({ id: "c1", label: "snapshot", host: "10.1.0.2" });
    useInventoryStore.setState({ servers: { c1: { ...snapshot, ...since } } });
    entry(snapshot, null);
    await keepMine("c1");
    expect(inv().conflicts).toEqual([]);
    expect(await remoteServer("c1")).toMatchObject(since);
    expect(inv().dirty.servers).toEqual([]);
    expect(inv().servers.c1 ? [inv().servers.c1.label, inv().servers.c1.deletedAt] : null).toEqual("deletedAt" in since ? null : ["edited since", null]);
  });

  it("keep cloud stores the service's record, and a tombstone removes the local one", () => {
    useInventoryStore.setState({ servers: { c1: server({ id: "c1", label: "local" }) } });
    entry(server({ id: "c1", label: "local" }), server({ id: "c2", label: "cloud" }));
    keepCloud("c1");
    expect(Object.keys(inv().servers)).toEqual(["c2"]);
    useInventoryStore.setState({ servers: { c1: server({ id: "c1" }) } });
    entry(server({ id: "c1" }), server({ id: "c1", deletedAt: "2026-12-16T00:00:00.000Z" }));
    keepCloud("c1");
    expect(inv().servers).toEqual({});
    expect(inv().dirty.servers).toEqual([]);
  });
});

describe("host keys from the service", () => {
  it("trusts a key for an address the core does not know, and never replaces one it trusts", async () => {
    core.set("known.example:22", { host: "known.example", port: 22, keyType: "ssh-ed25519", fingerprint: "SHA256:mine", acceptedAt: "" });
    const k = (host: string, fp: string) => ({ ...newRecord(), host, port: 22, keyType: "ssh-ed25519", fingerprint: fp, publicKey: "", acceptedAt: "2026-12-16T00:00:00Z" });
    await otherPush({ knownHosts: [k("new.example", "SHA256:new"), k("known.example", "SHA256:theirs")] });
    await syncNow();
    expect(core.get("new.example:22")?.fingerprint).toBe("SHA256:new");
    expect(core.get("known.example:22")?.fingerprint).toBe("SHA256:mine");
    const inInventory = Object.values(inv().knownHosts).map((h) => `${String(h.host)} ${String(h.fingerprint)}`).sort();
    expect(inInventory).toEqual(["known.example SHA256:theirs", "new.example SHA256:new"]);
  });

  it.each([
    ["a deletion and another key for the address in one pull", [["mine", true], ["theirs", false]], false, "SHA256:mine"],
    ["a deletion of a key the core does not trust", [["other", true]], false, "SHA256:mine"],
    ["a deletion of the very key the core trusts", [["mine", true]], false, null],
    ["any key while the core's list cannot be read", [["mine", true], ["theirs", false]], true, "SHA256:mine"],
  ] as [string, [string, boolean][], boolean, string | null][])(
    "a pulled change never replaces a trusted key: %s",
    async (_name, pulled, listFails, want) => {
      core.set("known.example:22", { host: "known.example", port: 22, keyType: "ssh-ed25519", fingerprint: "SHA256:mine", acceptedAt: "" });
      const k = ([fp, gone]: [string, boolean]) => ({
        ...newRecord(),
        host: "known.example",
        port: 22,
        keyType: "ssh-ed25519",
        fingerprint: `SHA256:${fp}`,
        publicKey: "",
        acceptedAt: "2026-12-16T00:00:00Z",
        deletedAt: gone ? "2026-12-17T00:00:00.000Z" : null,
      });
      coreListFails = listFails;
      await otherPush({ knownHosts: pulled.map(k) });
      await syncNow();
      expect(core.get("known.example:22")?.fingerprint ?? null).toBe(want);
    },
  );

  it("a local trust of a host the other device trusted under another id moves onto the service's id", async () => {
    const theirs = { ...newRecord(), host: "twin.example", port: 22, keyType: "ssh-ed25519", fingerprint: "SHA256:a", publicKey: "", acceptedAt: "" };
    await otherPush({ knownHosts: [theirs] });
    trustHost({ host: "twin.example", port: 22, keyType: "ssh-ed25519", fingerprint: "SHA256:b" });
    await syncNow();
    const live = Object.values(inv().knownHosts);
    expect(live).toHaveLength(1);
    expect(live[0]).toMatchObject({ id: theirs.id, fingerprint: "SHA256:b" });
    expect(inv().dirty.knownHosts).toEqual([]);
  });
});

describe("ownership", () => {
  it("claims a copy for an account, wiping another account's copy and the core's keys", async () => {
    useInventoryStore.setState({ ownerId: null });
    saveServer({ label: "offline" });
    expect(claimFor("u1")).toBe(false);
    expect(Object.keys(inv().servers)).toHaveLength(1);
    expect(claimFor("u1")).toBe(false);
    core.set("h:22", { host: "h", port: 22, keyType: "t", fingerprint: "f", acceptedAt: "" });
    expect(claimFor("u2")).toBe(true);
    expect(inv()).toMatchObject({ ownerId: "u2", servers: {}, lastSyncAt: null, conflicts: [] });
    await vi.waitFor(() => expect(core.size).toBe(0));
    reset();
    expect(inv().ownerId).toBeNull();
  });
});

describe("a pull that brings back what this device holds", () => {
  it("keeps the held records and maps, so nothing that reads them redraws; a changed record is taken", async () => {
    const a = saveServer({ label: "same-a", host: "10.3.0.1", port: 22, username: "u" });
    const b = saveServer({ label: "same-b", host: "10.3.0.2", port: 22, username: "u" });
    await syncNow();
    const held = inv().servers;
    const heldFolders = inv().folders;
    await syncNow();
    expect(inv().servers).toBe(held);
    expect(inv().folders).toBe(heldFolders);

    const remote = await remoteServer(b.id);
    await otherPush({ servers: [{ ...remote, label: "renamed-b", updatedAt: new Date(Date.now() + 1000).toISOString() }] });
    await syncNow();
    expect(inv().servers[a.id]).toBe(held[a.id]);
    expect(inv().servers[b.id]).not.toBe(held[b.id]);
    expect(inv().servers[b.id]!.label).toBe("renamed-b");
  });
});

describe("paranoid mode with the vault closed", () => {
  it("pushes a sealed server as its placeholders and holds back one never sealed; nothing plain leaves", async () => {
    const key = new Uint8Array(32).fill(7);
    const sealed = saveServer({ label: "secret-sealed", host: "10.4.0.1", port: 22, username: "root" });
    const plain = saveServer({ label: "secret-plain", host: "10.4.0.2", port: 22, username: "root" });
    // The sealed one holds its real fields in memory beside the sealed text, as after an unlock.
    useInventoryStore.setState((s) => ({ servers: { ...s.servers, [sealed.id]: sealServer(s.servers[sealed.id] as never, key) } }));
    useSettingsStore.setState({ paranoidMode: true });
    useVaultStore.setState({ key: null });
    try {
      const [, log] = await since(syncNow);
      expect(pushes(log)).toHaveLength(1);
      const cloud = await remoteServer(sealed.id);
      expect(cloud).toMatchObject({ label: "Encrypted server", host: "0.0.0.0" });
      expect(cloud!.metadataCiphertext).toBeTruthy();
      expect(await remoteServer(plain.id)).toBeUndefined();
      expect(inv().dirty.servers).toEqual([plain.id]);
      const everything = JSON.stringify((await other.request("/api/v1/sync/pull")) ?? {});
      expect(everything).not.toContain("secret-");
      expect(everything).not.toContain("10.4.0.");
    } finally {
      useSettingsStore.setState({ paranoidMode: false });
    }
  });
});

describe("opening sealed servers on a pull", () => {
  it("shows a sealed server's fields under the key that opens it, whatever key a pull tried before, and its new fields after an edit elsewhere", async () => {
    const right = new Uint8Array(32).fill(3);
    const wrong = new Uint8Array(32).fill(4);
    const s = server({ label: "db-primary", host: "10.9.0.1", username: "root" });
    // Another device in paranoid mode put it in the service: placeholders beside the sealed text.
    const sealedForm = (fields: Record<string, unknown>) => toCloudPayload({ ...s, ...fields } as never, right) as unknown as SyncedRecord;
    await otherPush({ servers: [sealedForm({})] });
    useVaultStore.setState({ key: wrong });
    await syncNow();
    expect(inv().servers[s.id]).toMatchObject({ label: "Encrypted server", host: "0.0.0.0" });
    useVaultStore.setState({ key: right });
    await syncNow();
    expect(inv().servers[s.id]).toMatchObject({ label: "db-primary", host: "10.9.0.1", address: "root@10.9.0.1:22" });
    const held = inv().servers[s.id];
    await syncNow();
    expect(inv().servers[s.id]).toBe(held);
    await otherPush({ servers: [{ ...sealedForm({ label: "db-renamed" }), revision: (await remoteServer(s.id))!.revision }] });
    await syncNow();
    expect(inv().servers[s.id]).toMatchObject({ label: "db-renamed", host: "10.9.0.1" });
  });
});

describe("a push of many records", () => {
  const many = (count: number) => Array.from({ length: count }, (_, i) => server({ label: `web-${i}`, host: `10.50.${i >> 8}.${i & 255}` }));
  const store = (servers: SyncedRecord[]) =>
    useInventoryStore.setState({ servers: Object.fromEntries(servers.map((s) => [s.id, s])), dirty: { ...emptyDirty(), servers: servers.map((s) => s.id) } });
  const pushedCounts = (bodies: string[]) => bodies.map((b) => (JSON.parse(b) as { servers: unknown[] }).servers.length);

  it("goes in requests of a bounded size, and every record arrives once", async () => {
    const servers = many(PUSH_BATCH * 2 + 7);
    store(servers);
    const bodies: string[] = [];
    api.transport = (method, path, headers, body) => {
      if (path.startsWith("/api/v1/sync/push")) bodies.push(body ?? "");
      return double.transport(method, path, headers, body);
    };
    try {
      await syncNow();
    } finally {
      api.transport = double.transport;
    }
    expect(pushedCounts(bodies)).toEqual([PUSH_BATCH, PUSH_BATCH, 7]);
    expect(inv()).toMatchObject({ lastSyncError: null, dirty: { servers: [] } });
    const cloud = await other.request<{ servers: SyncedRecord[] }>("/api/v1/sync/pull");
    expect(new Set(cloud.servers.map((s) => s.id))).toEqual(new Set(servers.map((s) => s.id)));
    expect(cloud.servers.every((s) => s.revision === 1)).toBe(true);
  });

  it("that fails part way keeps what the service stored, fails the run, and sends the rest next time", async () => {
    const servers = many(PUSH_BATCH + 3);
    store(servers);
    let pushesSeen = 0;
    api.transport = (method, path, headers, body) => {
      if (path.startsWith("/api/v1/sync/push") && ++pushesSeen === 2) return Promise.reject(new Error("connection reset"));
      return double.transport(method, path, headers, body);
    };
    try {
      await syncNow();
    } finally {
      api.transport = double.transport;
    }
    expect(inv().lastSyncError).toBe("connection reset");
    expect(inv().dirty.servers).toEqual(servers.slice(PUSH_BATCH).map((s) => s.id));
    const [, log] = await since(syncNow);
    expect(pushes(log)).toHaveLength(1);
    expect(inv()).toMatchObject({ lastSyncError: null, dirty: { servers: [] } });
    // Nothing was sent twice: every record is still at the revision of its first arrival.
    const cloud = await other.request<{ servers: SyncedRecord[] }>("/api/v1/sync/pull");
    expect(cloud.servers).toHaveLength(servers.length);
    expect(cloud.servers.every((s) => s.revision === 1)).toBe(true);
  });
});
