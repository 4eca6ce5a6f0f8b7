// Edits and selectors of the local-first inventory. Every edit works on the
// local copy, replaces the maps as a whole (subscribers see consistent
// snapshots), marks the record's id dirty for the next push, and never waits
// for the core: mirroring host keys runs beside the edit and its failures are
// ignored, because the inventory stays the source of truth.

import { knownHosts as knownHostsIpc } from "@/lib/ipc";
import { api } from "@/lib/api";
import { isSignedIn } from "@/features/account/persisted";
import { whenHydrated } from "@/stores/persist";
import { useVaultStore } from "@/features/vault/persisted";
import { useSettingsStore } from "@/stores/settings";
import { revealServer, redactServer, sealServer, unsealServer } from "@/lib/crypto/serverMetadata";
import { useInventoryStore, type InventoryData, type InventoryResource, type SyncedRecord } from "@/stores/inventory";
import type { KnownHostRecord } from "@/types/ipc";
import type { Changes, Folder, KnownHost, RecordBase, ServerProfile } from "./types";

export { useInventoryStore };

export const nowIso = (): string => new Date().toISOString();
export const newId = (): string => crypto.randomUUID();

export function newRecord(now: string = nowIso()): RecordBase {
  return { id: newId(), createdAt: now, updatedAt: now, revision: 1, deletedAt: null };
}

export const isLive = (r: SyncedRecord | undefined | null): boolean => !!r && r.deletedAt == null;

export function serverDefaults(): Omit<ServerProfile, keyof RecordBase> {
  return {
    label: "New server",
    host: "",
    port: 22,
    username: "root",
    authMethod: "password",
    secretCiphertext: "",
    metadataCiphertext: "",
    folder: null,
    jumpHost: null,
    tags: [],
    color: "",
    notes: "",
    startPath: "",
    isFavorite: false,
    sortOrder: 0,
    options: {},
    lastConnectedAt: null,
    connectionCount: 0,
    address: "",
  };
}

export function folderDefaults(): Omit<Folder, keyof RecordBase> {
  return { name: "New folder", parent: null, color: "", sortOrder: 0 };
}

export const addressOf = (s: Pick<ServerProfile, "username" | "host" | "port">): string => `${s.username}@${s.host}:${s.port}`;

function withDirty(d: InventoryData["dirty"], resource: InventoryResource, ids: string[]): InventoryData["dirty"] {
  const list = d[resource];
  const add = ids.filter((id, i) => !list.includes(id) && ids.indexOf(id) === i);
  return add.length ? { ...d, [resource]: [...list, ...add] } : d;
}

type Maps = Pick<InventoryData, "servers" | "folders" | "snippets" | "deployTargets" | "gitCheckouts" | "knownHosts">;

/** Stores records of one resource and, unless told otherwise, marks them dirty. */
export function putRecords<K extends keyof Maps>(resource: K, records: SyncedRecord[], dirty = true): void {
  put(resource, records, dirty);
}

function put<K extends keyof Maps>(resource: K, records: SyncedRecord[], dirty = true): void {
  useInventoryStore.setState((s) => {
    const map: Record<string, SyncedRecord> = { ...s[resource] };
    for (const r of records) map[r.id] = r;
    return { [resource]: map, dirty: dirty ? withDirty(s.dirty, resource, records.map((r) => r.id)) : s.dirty } as Partial<InventoryData>;
  });
}

const get = <T extends SyncedRecord>(resource: keyof Maps, id: string): T | undefined =>
  useInventoryStore.getState()[resource][id] as T | undefined;

// ---- servers ------------------------------------------------------------------

/** Hook for the workspaces' publishing of shared servers; nothing until they land. */
let sharedServerSync: (serverId: string) => void = () => {};
export function setSharedServerSync(f: (serverId: string) => void): void {
  sharedServerSync = f;
}
/** Hook for the workspaces: a deleted folder is no longer shared anywhere. */
let sharedFolderDeleted: (folderId: string) => void = () => {};
export function setSharedFolderDeleted(f: (folderId: string) => void): void {
  sharedFolderDeleted = f;
}

export function saveServer(changes: Changes<ServerProfile>): ServerProfile {
  const id = changes.id ?? newId();
  const now = nowIso();
  const existing = get<ServerProfile>("servers", id);
  const base: ServerProfile = existing ?? ({ ...newRecord(now), ...serverDefaults(), id } as ServerProfile);
  let merged: ServerProfile = { ...base, ...changes, id, updatedAt: now };
  merged.address = addressOf(merged);
  const key = useVaultStore.getState().key;
  if (useSettingsStore.getState().paranoidMode && key && isLive(merged)) merged = sealServer(merged, key);
  put("servers", [merged]);
  sharedServerSync(id);
  return merged;
}

export function deleteServer(id: string): void {
  const s = get<ServerProfile>("servers", id);
  if (!s) return;
  put("servers", [{ ...s, deletedAt: nowIso() }]);
  sharedServerSync(id);
}

/** A successful connect; use counters are not an edit, so not dirty. The service hears of it too. */
export function recordConnection(id: string): void {
  const s = get<ServerProfile>("servers", id);
  if (!s) return;
  put("servers", [{ ...s, lastConnectedAt: nowIso(), connectionCount: (s.connectionCount ?? 0) + 1 }], false);
  if (isSignedIn()) void api.request(`/api/v1/servers/${encodeURIComponent(id)}/touch/`, { method: "POST" }).catch(() => {});
}

/** After the vault key was lost: forget what can no longer be opened, so connects ask again. */
export function clearUnreadableSecrets(): void {
  const hit = Object.values(useInventoryStore.getState().servers as Record<string, ServerProfile>).filter(
    (s) => isLive(s) && (s.secretCiphertext || s.metadataCiphertext),
  );
  if (!hit.length) return;
  const now = nowIso();
  put("servers", hit.map((s) => ({ ...s, secretCiphertext: "", metadataCiphertext: "", updatedAt: now })));
}

export const PARANOID_LOCKED = "Unlock the vault before changing paranoid mode.";

/** Opens every sealed server with the vault key (one that cannot be opened stays as it is). */
export function revealParanoidServers(): void {
  const key = useVaultStore.getState().key;
  if (!key) return;
  useInventoryStore.setState((s) => ({
    servers: Object.fromEntries(Object.entries(s.servers).map(([id, r]) => [id, revealServer(r as ServerProfile, key)])),
  }));
}

/** Puts placeholders in memory in place of sealed fields, while paranoid mode is on. */
export function redactParanoidServers(): void {
  if (!useSettingsStore.getState().paranoidMode) return;
  useInventoryStore.setState((s) => ({
    servers: Object.fromEntries(Object.entries(s.servers).map(([id, r]) => [id, redactServer(r as ServerProfile)])),
  }));
}

export function setParanoidMode(enabled: boolean): void {
  const key = useVaultStore.getState().key;
  if (!key) throw new Error(PARANOID_LOCKED);
  const changed: ServerProfile[] = [];
  const now = nowIso();
  for (const s of liveServers()) {
    const next = enabled ? sealServer(s, key) : unsealServer(s);
    if (next.metadataCiphertext !== s.metadataCiphertext) changed.push({ ...next, updatedAt: now });
  }
  if (changed.length) put("servers", changed);
  useSettingsStore.getState().set("paranoidMode", enabled);
}

// ---- folders ------------------------------------------------------------------

export function saveFolder(changes: Changes<Folder>): Folder {
  const id = changes.id ?? newId();
  const now = nowIso();
  const existing = get<Folder>("folders", id);
  const base: Folder = existing ?? ({ ...newRecord(now), ...folderDefaults(), id } as Folder);
  const merged: Folder = { ...base, ...changes, id, updatedAt: now };
  put("folders", [merged]);
  return merged;
}

/** Tombstones the folder; its servers stay, ungrouped, and sync that change too. */
export function deleteFolder(id: string): void {
  const f = get<Folder>("folders", id);
  if (!f) return;
  put("folders", [{ ...f, deletedAt: nowIso() }]);
  const inside = Object.values(useInventoryStore.getState().servers as Record<string, ServerProfile>).filter(
    (s) => s.folder === id,
  );
  if (inside.length) put("servers", inside.map((s) => ({ ...s, folder: null })));
  sharedFolderDeleted(id);
  for (const s of inside) sharedServerSync(s.id);
}

// ---- selectors ----------------------------------------------------------------

const byOrderThen = <T extends { sortOrder?: number }>(name: (r: T) => string) => (a: T, b: T) =>
  (a.sortOrder ?? 0) - (b.sortOrder ?? 0) || name(a).localeCompare(name(b));

export function liveServers(state: InventoryData = useInventoryStore.getState()): ServerProfile[] {
  return (Object.values(state.servers) as ServerProfile[]).filter(isLive).sort(byOrderThen((s) => s.label ?? ""));
}

export function liveFolders(state: InventoryData = useInventoryStore.getState()): Folder[] {
  return (Object.values(state.folders) as Folder[]).filter(isLive).sort(byOrderThen((f) => f.name ?? ""));
}

export function liveServer(id: string | null | undefined): ServerProfile | undefined {
  if (!id) return undefined;
  const s = get<ServerProfile>("servers", id);
  return isLive(s) ? s : undefined;
}

// ---- trusted host keys ----------------------------------------------------------

export function toCoreRecord(k: KnownHost): KnownHostRecord {
  return { host: k.host, port: k.port, keyType: k.keyType, fingerprint: k.fingerprint, acceptedAt: k.acceptedAt };
}

export interface TrustFields {
  host: string;
  port: number;
  keyType: string;
  fingerprint: string;
  acceptedAt?: string;
}

/** Records a trusted key in the inventory (one live record per host and port) and in the core. */
export function trustHost(fields: TrustFields): KnownHost {
  const live = (Object.values(useInventoryStore.getState().knownHosts) as KnownHost[]).find(
    (k) => isLive(k) && k.host === fields.host && k.port === fields.port,
  );
  const acceptedAt = fields.acceptedAt ?? nowIso();
  const base: KnownHost =
    live ??
    ({
      ...newRecord(),
      host: fields.host,
      port: fields.port,
      keyType: fields.keyType,
      fingerprint: fields.fingerprint,
      publicKey: "",
      acceptedAt,
    } as KnownHost);
  const record: KnownHost = { ...base, ...fields, deletedAt: null, acceptedAt, updatedAt: nowIso() };
  put("knownHosts", [record]);
  knownHostsIpc.trust(toCoreRecord(record)).catch(() => {});
  return record;
}

export function forgetHost(host: string, port: number): void {
  knownHostsIpc.forget(host, port).catch(() => {});
  const now = nowIso();
  const hit = (Object.values(useInventoryStore.getState().knownHosts) as KnownHost[]).filter(
    (k) => isLive(k) && k.host === host && k.port === port,
  );
  if (hit.length) put("knownHosts", hit.map((k) => ({ ...k, deletedAt: now, updatedAt: now })));
}

const addressKey = (host: string, port: number) => `${host}\u0000${port}`;

/** The core's trusted keys by address; null when it cannot be asked. */
async function coreFingerprints(): Promise<Map<string, string> | null> {
  try {
    const list = await knownHostsIpc.list();
    return new Map(list.map((r) => [addressKey(r.host, r.port), r.fingerprint]));
  } catch {
    return null;
  }
}

/**
 * Trusts keys in the core, except where the core already trusts a key for that address: a key from
 * elsewhere never replaces one this computer trusts (the next connect meets the changed-key question
 * instead), and when the core's keys cannot be read nothing is trusted (the check fails closed). The
 * inventory keeps the record either way.
 */
async function trustInCore(keys: KnownHost[], held: Map<string, string> | null): Promise<void> {
  if (!keys.length || !held) return;
  // Each trust rewrites the core's file, which a pull of hundreds repeats: one key an address.
  const fresh = new Map<string, KnownHost>();
  for (const k of keys) {
    const a = addressKey(k.host, k.port);
    if (!held.has(a) && !fresh.has(a)) fresh.set(a, k);
  }
  await Promise.all([...fresh.values()].map((k) => knownHostsIpc.trust(toCoreRecord(k)).catch(() => {})));
}

/** Writes every live inventory key the core does not contradict; keys only the core holds stay. */
export async function applyKnownHostsToCore(map: Record<string, SyncedRecord>): Promise<void> {
  const live = (Object.values(map) as KnownHost[]).filter(isLive);
  if (live.length) await trustInCore(live, await coreFingerprints());
}

/**
 * Applies a pull's host keys to the core, judged against what the core trusted before the pull: a
 * pulled deletion forgets only the very key the core trusts, and not when the same pull brings another
 * key for that address (that is a replacement, and it waits for the user at the next connect); a
 * pulled key is trusted only for an address the core did not know.
 */
export async function applyIncomingKnownHosts(incoming: KnownHost[]): Promise<void> {
  if (!incoming.length) return;
  const held = await coreFingerprints();
  if (!held) return;
  const live = incoming.filter(isLive);
  const liveAt = new Set(live.map((k) => addressKey(k.host, k.port)));
  await Promise.all(
    incoming
      .filter((k) => !isLive(k))
      .filter((k) => {
        const a = addressKey(k.host, k.port);
        return !liveAt.has(a) && held.get(a) === k.fingerprint && !!k.fingerprint;
      })
      .map((k) => knownHostsIpc.forget(k.host, k.port).catch(() => {})),
  );
  await trustInCore(live, held);
}

/**
 * Folds pulled host keys into the local map so that host and port stay the
 * unique key even when two devices trusted the same host under different ids.
 */
export function adoptKnownHosts(
  target: Record<string, SyncedRecord>,
  incoming: KnownHost[],
  dirtyIds: string[],
): { map: Record<string, SyncedRecord>; dirty: string[] } {
  const map: Record<string, SyncedRecord> = { ...target };
  const dirty = new Set(dirtyIds);
  // The held ids of each address, kept in step with the map, so that a pull of hundreds of keys
  // against hundreds held finds its twins without a scan of the map for each key.
  const byAddress = new Map<string, Set<string>>();
  const where = (r: SyncedRecord) => JSON.stringify([r.host, r.port]);
  const unindex = (id: string) => {
    const held = map[id];
    if (held) byAddress.get(where(held))?.delete(id);
  };
  const put = (id: string, r: SyncedRecord) => {
    unindex(id);
    map[id] = r;
    const a = where(r);
    let ids = byAddress.get(a);
    if (!ids) byAddress.set(a, (ids = new Set()));
    ids.add(id);
  };
  for (const [id, r] of Object.entries(map)) put(id, r);
  for (const inc of incoming) {
    const twins = [...(byAddress.get(where(inc)) ?? [])].filter((id) => id !== inc.id);
    for (const id of twins) {
      const local = map[id] as KnownHost;
      unindex(id);
      delete map[id];
      if (dirty.has(id)) {
        dirty.delete(id);
        if (isLive(inc)) {
          put(inc.id, { ...local, id: inc.id, revision: inc.revision, createdAt: inc.createdAt });
          dirty.add(inc.id);
        }
      }
    }
    if (dirty.has(inc.id) && map[inc.id]) continue;
    if (!isLive(inc)) {
      if (!dirty.has(inc.id)) {
        unindex(inc.id);
        delete map[inc.id];
      }
    } else {
      put(inc.id, inc);
    }
  }
  return { map, dirty: [...dirty] };
}

/**
 * Start-up mirroring: an inventory without live keys adopts the core's file
 * (so keys trusted before they synced reach the cloud); otherwise the
 * inventory's keys are written into the core.
 */
export async function hydrateKnownHosts(): Promise<void> {
  const map = useInventoryStore.getState().knownHosts;
  if ((Object.values(map) as KnownHost[]).some(isLive)) {
    await applyKnownHostsToCore(map);
    return;
  }
  let records: KnownHostRecord[];
  try {
    records = await knownHostsIpc.list();
  } catch {
    return;
  }
  for (const r of records) trustHost(r);
}

/** Mirrors host keys once the inventory has been read from disk (never before: it would look empty). */
export function startInventoryMirroring(): void {
  void whenHydrated(useInventoryStore).then(() => queueMicrotask(() => void hydrateKnownHosts()));
}
