// The inventory's sync with the cloud service: pull what changed, push exactly the dirty records,
// settle conflicts, pull again. State lives in the inventory store; the triggers in autoSync.ts.

import { toast } from "sonner";
import { api, errorText, isAuthSessionError, toCamel } from "@/lib/api";
import { knownHosts as knownHostsIpc } from "@/lib/ipc";
import { span } from "@/lib/timeline";
import { nextFrame, nextTask, slices } from "@/lib/tasks";
import { redactServer, revealServer, toCloudPayload, unsealServer } from "@/lib/crypto/serverMetadata";
import { useAuthStore } from "@/features/account/persisted";
import { adoptKnownHosts, applyIncomingKnownHosts, nowIso, saveServer } from "@/features/inventory/store";
import type { Changes, KnownHost, ServerProfile } from "@/features/inventory/types";
import { vault, useVaultStore } from "@/features/vault";
import { useSettingsStore } from "@/stores/settings";
import {
  emptyDirty,
  INVENTORY_RESOURCES,
  useInventoryStore,
  type InventoryData,
  type InventoryResource,
  type SyncConflictEntry,
  type SyncedRecord,
} from "@/stores/inventory";
import { syncParticipants } from "./participants";
import { noteCloudError, noteCloudSuccess } from "./reachability";
import { accountScope, checkScope, endAccountScope, isStaleScope, vaultScope } from "./scope";
import { toDisposable, type DisposableStore } from "@/stores/sessionScope";

export const WIRE: Record<InventoryResource, string> = {
  servers: "servers",
  folders: "folders",
  snippets: "snippets",
  deployTargets: "deploy_targets",
  gitCheckouts: "git_checkouts",
  knownHosts: "known_hosts",
};
const FROM_WIRE = new Map(INVENTORY_RESOURCES.map((r) => [WIRE[r], r] as const));

/** The longest stretch the push's preparation keeps the page's thread before letting it draw. */
const SLICE_MS = 40;

/**
 * The most records one push request carries. A first sync holds thousands, and one body of them all
 * is a megabyte converted, written, carried and answered in single stretches of the page's thread;
 * requests of this size keep each stretch short.
 */
export const PUSH_BATCH = 500;

/** With no cursor from the service, the next pull starts this long before the run began. */
export const SINCE_MARGIN_MS = 5 * 60_000;

type Maps = Record<InventoryResource, Record<string, SyncedRecord>>;
type Dirty = Record<InventoryResource, string[]>;

interface PushResponse {
  applied?: Record<string, string[]>;
  conflicts?: { resource: string; id: string; reason: string; current: SyncedRecord }[];
  errors?: { resource: string; id: string | null; details?: Record<string, string[]> }[];
}

/** An RFC 3339 time as an instant; an unreadable one counts as the oldest. */
export function instant(t: unknown): number {
  const n = typeof t === "string" ? Date.parse(t) : NaN;
  return Number.isNaN(n) ? -Infinity : n;
}

const isTombstone = (r: SyncedRecord | undefined | null) => !!r && r.deletedAt != null;
const key = () => useVaultStore.getState().key;

// Servers already opened with a key, by record object: records are replaced, never changed in place,
// so one object under one key always opens to the same fields, and a pull, which opens every server of
// the copy, opens only those it has not seen.
// Emptied when the vault locks, with everything else opened under its key.
let opened = new WeakMap<SyncedRecord, { key: Uint8Array; open: SyncedRecord }>();
let openedIn: DisposableStore | null = null;

function openServer(s: SyncedRecord, k: Uint8Array): SyncedRecord {
  if (openedIn !== vaultScope()) {
    openedIn = vaultScope();
    openedIn.add(toDisposable(() => (opened = new WeakMap())));
  }
  const hit = opened.get(s);
  if (hit && hit.key === k) return hit.open;
  const open = revealServer(s as ServerProfile, k);
  opened.set(s, { key: k, open });
  if (open !== s) opened.set(open, { key: k, open });
  return open;
}

function reveal(resource: InventoryResource, r: SyncedRecord): SyncedRecord {
  const k = key();
  return resource === "servers" && k ? openServer(r, k) : r;
}

/**
 * A server as the cloud may hold it: placeholders and sealed metadata in paranoid mode. In paranoid
 * mode with the vault closed a server goes with the sealed text it already has, never with its plain
 * fields (which memory may still hold); one that was never sealed waits (null) for the vault to open.
 */
export function serverForCloud(s: SyncedRecord): SyncedRecord | null {
  if (isTombstone(s)) return s;
  const k = key();
  const paranoid = useSettingsStore.getState().paranoidMode;
  if (paranoid && k) return toCloudPayload(s as ServerProfile, k);
  if (paranoid) return (s as ServerProfile).metadataCiphertext ? redactServer(s as ServerProfile) : null;
  if ((s as ServerProfile).metadataCiphertext) return unsealServer(s as ServerProfile);
  return s;
}
const forCloud = (resource: InventoryResource, r: SyncedRecord) => (resource === "servers" ? serverForCloud(r) : r);

export function labelOf(resource: InventoryResource, r: SyncedRecord | null | undefined): string {
  if (!r) return "";
  for (const f of ["label", "name", "title"]) if (typeof r[f] === "string" && r[f]) return r[f] as string;
  if (resource === "knownHosts" && typeof r.host === "string") return `${r.host}:${String(r.port ?? "")}`;
  if (typeof r.host === "string" && r.host) return r.host;
  return r.id;
}

function copies(s: InventoryData): { maps: Maps; dirty: Dirty } {
  const maps = {} as Maps;
  const dirty = emptyDirty();
  for (const r of INVENTORY_RESOURCES) {
    maps[r] = { ...s[r] };
    dirty[r] = Array.isArray(s.dirty?.[r]) ? [...s.dirty[r]] : [];
  }
  return { maps, dirty };
}

const drop = (list: string[], ...ids: string[]) => list.filter((x) => !ids.includes(x));
const signedIn = () => !!useAuthStore.getState().tokens;

// ---- pull ------------------------------------------------------------------------------------------

/** Plain data compared by value (records are JSON: no cycles, no class instances). */
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) {
    if (!Object.prototype.hasOwnProperty.call(b, k)) return false;
    if (!sameValue((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k])) return false;
  }
  return true;
}

/** Pulled records compared ahead with the records held then: the held object and the outcome. */
type Compared = WeakMap<SyncedRecord, { held: SyncedRecord; same: boolean }>;

const equalHeld = (compared: Compared, old: SyncedRecord, rec: SyncedRecord): boolean => {
  const c = compared.get(rec);
  return c && c.held === old ? c.same : sameValue(old, rec);
};

/**
 * A pulled record equal to the one held keeps the held object, so views keyed on records (and the
 * panel's rows) do not redraw for a sync that brought nothing new, as the pull after a push mostly does.
 */
function keepUnchanged(maps: Maps, held: InventoryData, compared: Compared): void {
  for (const r of INVENTORY_RESOURCES) {
    const before = held[r];
    const next = maps[r];
    let same = Object.keys(before).length === Object.keys(next).length;
    for (const id in next) {
      const old = before[id];
      if (old && old !== next[id] && equalHeld(compared, old, next[id]!)) next[id] = old;
      if (next[id] !== old) same = false;
    }
    // A map whose every record is the one held stays the held map: nothing that reads it wakes.
    if (same) maps[r] = before;
  }
}

/**
 * One pull; answers the service's cursor when it sends one. Nothing of an answer that arrives after
 * the scope it was asked in has ended (a sign-out, an erase) is taken in.
 */
export async function pull(since: string | null, deviceId: string | null, scope: DisposableStore = accountScope()): Promise<string | null> {
  const t0 = performance.now();
  checkScope(scope);
  const res = (await api.request<Record<string, unknown>>("/api/v1/sync/pull", {
    query: { since: since ?? undefined, device_id: deviceId ?? undefined },
  })) ?? {};
  checkScope(scope);
  span("kavrin.sync.pull.answer", t0);
  const list = (r: string): SyncedRecord[] => (Array.isArray(res[r]) ? (res[r] as SyncedRecord[]) : []);
  // A large answer took its own stretch of the page's thread to arrive and be read; taking it in is
  // the next one, so that the page draws between the two.
  if (Object.values(res).reduce<number>((n, v) => n + (Array.isArray(v) ? v.length : 0), 0) > PUSH_BATCH) await nextTask();
  // Opening thousands of sealed servers (paranoid mode) takes a while: it is done ahead, in slices,
  // and the merge below finds them opened.
  const k0 = key();
  if (k0) {
    const slice = slices(SLICE_MS);
    for (const rec of list("servers")) {
      if (slice.due()) await slice.turn();
      if (rec && typeof rec.id === "string" && !isTombstone(rec)) openServer(rec, k0);
    }
  }
  // Which pulled records equal those held, worked out ahead in slices too: the merge below, which must
  // run in one stretch, then only looks the answers up (a record the page changed meanwhile is
  // compared again there).
  const compared: Compared = new WeakMap();
  const held = useInventoryStore.getState();
  const slice = slices(SLICE_MS);
  for (const r of INVENTORY_RESOURCES) {
    for (const raw of list(r)) {
      if (slice.due()) await slice.turn();
      if (!raw || typeof raw.id !== "string" || isTombstone(raw)) continue;
      const rec = r === "servers" && k0 ? openServer(raw, k0) : raw;
      const old = held[r][rec.id];
      if (old && old !== rec) compared.set(rec, { held: old, same: sameValue(old, rec) });
    }
  }
  const t1 = performance.now();
  checkScope(scope);
  const { maps, dirty } = copies(useInventoryStore.getState());
  for (const r of INVENTORY_RESOURCES) {
    if (r === "knownHosts") continue;
    const skip = new Set(dirty[r]);
    for (const rec of list(r)) {
      if (!rec || typeof rec.id !== "string" || skip.has(rec.id)) continue;
      if (isTombstone(rec)) delete maps[r][rec.id];
      else maps[r][rec.id] = rec;
    }
  }
  const hosts = list("knownHosts") as KnownHost[];
  const merged = adoptKnownHosts(maps.knownHosts, hosts, dirty.knownHosts);
  maps.knownHosts = merged.map;
  dirty.knownHosts = merged.dirty;
  const k = key();
  if (k) for (const [id, s] of Object.entries(maps.servers)) maps.servers[id] = openServer(s, k);
  keepUnchanged(maps, useInventoryStore.getState(), compared);
  span("kavrin.sync.pull.merge", t1);
  const t2 = performance.now();
  useInventoryStore.setState({ ...maps, dirty });
  span("kavrin.sync.pull.store", t2);
  for (const p of syncParticipants()) if (p.wireKey && p.adoptPulled) p.adoptPulled(list(toCamel(p.wireKey)));
  await applyIncomingKnownHosts(hosts);
  checkScope(scope);
  const servers = Object.values(maps.servers);
  for (const p of syncParticipants()) if (p.afterPull) void Promise.resolve(p.afterPull(servers)).catch(() => {});
  span("kavrin.sync.pull", t0);
  return typeof res.serverTime === "string" ? res.serverTime : null;
}

// ---- push ------------------------------------------------------------------------------------------

const entryKey = (resource: string, id: string) => `${resource}\u0000${id}`;

function pushBody(lists: Partial<Record<InventoryResource, SyncedRecord[]>>, deviceId: string | null, force: boolean) {
  const body: Record<string, unknown> = {};
  for (const r of INVENTORY_RESOURCES) body[r] = lists[r] ?? [];
  if (deviceId) body.deviceId = deviceId;
  if (force) body.force = true;
  return body;
}

/**
 * Sends the lists in requests of at most PUSH_BATCH records (the extra lists, the chats, go with the
 * first) and answers the service's answers as one. When a later request fails, the answers of those
 * before it are still returned, with the failure, so that what the service has stored is not sent
 * again; a failing first request fails the call.
 */
async function sendPush(
  lists: Partial<Record<InventoryResource, SyncedRecord[]>>,
  extra: Record<string, unknown[]>,
  deviceId: string | null,
  force: boolean,
  scope: DisposableStore,
): Promise<{ res: PushResponse; failure: unknown }> {
  const batches: { lists: Partial<Record<InventoryResource, SyncedRecord[]>>; extra: Record<string, unknown[]> }[] = [];
  let room = 0;
  for (const r of INVENTORY_RESOURCES) {
    const all = lists[r] ?? [];
    for (let i = 0; i < all.length; ) {
      if (room === 0) {
        batches.push({ lists: {}, extra: {} });
        room = PUSH_BATCH;
      }
      const part = all.slice(i, i + room);
      batches[batches.length - 1]!.lists[r] = part;
      room -= part.length;
      i += part.length;
    }
  }
  if (!batches.length) batches.push({ lists: {}, extra: {} });
  batches[0]!.extra = extra;
  const res: Required<PushResponse> = { applied: {}, conflicts: [], errors: [] };
  for (const [i, b] of batches.entries()) {
    let one: PushResponse;
    if (i > 0) await nextFrame();
    // The records are this account's: none goes out once it has signed out.
    checkScope(scope);
    try {
      one = (await api.request<PushResponse>("/api/v1/sync/push", { method: "POST", body: { ...pushBody(b.lists, deviceId, force), ...b.extra } })) ?? {};
    } catch (failure) {
      if (i === 0 || scope.isDisposed) throw failure;
      return { res, failure };
    }
    checkScope(scope);
    for (const [wire, ids] of Object.entries(one.applied ?? {})) if (Array.isArray(ids)) (res.applied[wire] ??= []).push(...ids);
    res.conflicts.push(...(one.conflicts ?? []));
    res.errors.push(...(one.errors ?? []));
  }
  return { res, failure: null };
}

// Rejections already told, by record, its version and the service's words: the same unchanged
// rejection is not told again on every heartbeat. The account's.
const toldRejections = new Set<string>();
let toldIn: DisposableStore | null = null;

/** Tells the records the service refused, each named as the user knows it; only what is new to tell. */
function syncErrorsToast(errors: NonNullable<PushResponse["errors"]>, maps: Maps): void {
  const scope = accountScope();
  if (toldIn !== scope) {
    toldIn = scope;
    toldRejections.clear();
    scope.add(toDisposable(() => toldRejections.clear()));
  }
  const parts: string[] = [];
  for (const e of errors) {
    const r = FROM_WIRE.get(e.resource);
    const rec = r && e.id ? maps[r][e.id] : undefined;
    const mark = JSON.stringify([e.resource, e.id, rec?.updatedAt ?? null, rec?.deletedAt ?? null, e.details ?? null]);
    if (toldRejections.has(mark)) continue;
    toldRejections.add(mark);
    const msgs = Object.values(e.details ?? {}).flat().map(String).join(", ");
    const name = rec && r ? labelOf(r, rec) : `${e.resource} ${e.id ?? ""}`.trim();
    parts.push(msgs ? `${name}: ${msgs}` : name);
  }
  if (parts.length) toast.error("Some records could not be synced", { description: parts.join("; ") });
}

/**
 * A duplicate-host answer: the service's record replaces the local one. A local credential is opened
 * under the old id and sealed again under the service's id first, so it is not lost; while the vault
 * is locked that cannot be done, and the local record waits (still dirty) for the next run.
 */
function takeRemote(maps: Maps, dirty: Dirty, resource: InventoryResource, conflictId: string, local: SyncedRecord | undefined, remote: SyncedRecord): boolean {
  let record = remote;
  if (resource === "servers" && local && local.id !== remote.id && (local as ServerProfile).secretCiphertext) {
    if (!vault.isUnlocked()) return false;
    try {
      const secret = vault.decrypt(local.id, (local as ServerProfile).secretCiphertext);
      record = { ...remote, secretCiphertext: vault.encrypt(remote.id, secret) };
    } catch {
      /* a credential that cannot be opened is not worth keeping */
    }
  }
  if (local && local.id !== record.id) delete maps[resource][local.id];
  if (conflictId !== record.id) delete maps[resource][conflictId];
  maps[resource][record.id] = record;
  dirty[resource] = drop(dirty[resource], conflictId, record.id);
  // The resealed credential goes to the service with the next push.
  if (record !== remote) dirty[resource].push(record.id);
  return true;
}

/** What the user types about a server that the service's record of the same address may not hold. */
const TYPED_FIELDS = ["label", "notes", "tags", "color", "startPath"] as const;

/**
 * A server added here matched one the account already holds (same host, port and user): the service's
 * record stays, and the user is told which one it is and offered what they typed that differs.
 */
function tellDuplicate(local: SyncedRecord, remote: SyncedRecord): void {
  const typed: Record<string, unknown> = {};
  for (const f of TYPED_FIELDS) if (local[f] !== undefined && !sameValue(local[f], remote[f])) typed[f] = local[f];
  const name = labelOf("servers", remote);
  const fields = Object.keys(typed).map((f) => (f === "startPath" ? "start path" : f));
  const description = fields.length
    ? `“${labelOf("servers", local)}” has the address of a server you already have; what you typed differs in: ${fields.join(", ")}.`
    : `“${labelOf("servers", local)}” has the address of a server you already have.`;
  toast.info(`Already in your inventory as ${name}`, {
    id: `duplicate-${remote.id}`,
    description,
    ...(fields.length ? { action: { label: "Use what I typed", onClick: () => void saveServer({ id: remote.id, ...typed } as Changes<ServerProfile>) } } : {}),
  });
}

function markApplied(maps: Maps, dirty: Dirty, applied: PushResponse["applied"], sent: Map<string, SyncedRecord>): void {
  for (const [wire, ids] of Object.entries(applied ?? {})) {
    const r = FROM_WIRE.get(wire);
    if (!r || !Array.isArray(ids)) continue;
    // One pass over the dirty list whatever the number of ids: a first sync applies thousands.
    const done = new Set<string>();
    for (const id of ids) {
      // A record edited while the request was out keeps its mark: the service has the older version.
      const before = sent.get(entryKey(r, id));
      if (before && maps[r][id] !== before) continue;
      done.add(id);
      if (isTombstone(maps[r][id])) delete maps[r][id];
    }
    if (done.size) dirty[r] = dirty[r].filter((x) => !done.has(x));
  }
}

export async function push(deviceId: string | null, scope: DisposableStore = accountScope()): Promise<void> {
  const t0 = performance.now();
  const start = useInventoryStore.getState();
  // Records waiting for the user's choice in the conflicts banner are not pushed meanwhile.
  const waiting = new Set(start.conflicts.map((c) => entryKey(c.resource, c.id)));
  const sent = new Map<string, SyncedRecord>();
  const lists: Partial<Record<InventoryResource, SyncedRecord[]>> = {};
  let count = 0;
  // Sealing thousands of servers (paranoid mode) takes a while: the page gets its turn between slices.
  const slice = slices(SLICE_MS);
  for (const r of INVENTORY_RESOURCES) {
    const out: SyncedRecord[] = [];
    for (const id of start.dirty[r] ?? []) {
      if (slice.due()) await slice.turn();
      const rec = start[r][id];
      if (!rec || waiting.has(entryKey(r, id))) continue;
      const wire = forCloud(r, rec);
      if (!wire) continue;
      sent.set(entryKey(r, id), rec);
      out.push(wire);
    }
    lists[r] = out;
    count += out.length;
  }
  const extra: Record<string, unknown[]> = {};
  for (const p of syncParticipants()) {
    if (!p.wireKey || !p.collectDirty) continue;
    const recs = p.collectDirty();
    extra[toCamel(p.wireKey)] = recs;
    count += recs.length;
  }
  if (count === 0) return;
  span("kavrin.sync.push.prepare", t0);

  const { res, failure } = await sendPush(lists, extra, deviceId, false, scope);
  for (const p of syncParticipants()) p.applyPush?.(res);

  const mid = useInventoryStore.getState();
  const { maps, dirty } = copies(mid);
  markApplied(maps, dirty, res.applied, sent);
  const queued: Partial<Record<InventoryResource, SyncedRecord[]>> = {};
  let queuedCount = 0;
  const stillInConflict: SyncConflictEntry[] = [];
  for (const c of res.conflicts ?? []) {
    const r = FROM_WIRE.get(c.resource);
    if (!r || !c.current) continue;
    const remote = reveal(r, c.current);
    const local = maps[r][c.id] ?? maps[r][remote.id];
    const wire = local && forCloud(r, local);
    // The user put this one off ("Later"): it is theirs to settle, so it is shown again, not settled here.
    if (c.reason !== "duplicate_host" && local && deferred.delete(entryKey(r, c.id))) {
      stillInConflict.push({ resource: r, id: c.id, label: labelOf(r, local), local, remote });
      continue;
    }
    if (c.reason !== "duplicate_host" && local && wire && instant(local.updatedAt) >= instant(remote.updatedAt)) {
      (queued[r] ??= []).push(wire);
      sent.set(entryKey(r, local.id), local);
      queuedCount++;
    } else if (takeRemote(maps, dirty, r, c.id, local, remote) && c.reason === "duplicate_host" && r === "servers" && local && local.id !== remote.id) {
      tellDuplicate(local, remote);
    }
  }
  syncErrorsToast(res.errors ?? [], maps);

  let forcedFailure: unknown = null;
  if (queuedCount && !failure) {
    const sentForced = await sendPush(queued, {}, deviceId, true, scope);
    const forced = sentForced.res;
    forcedFailure = sentForced.failure;
    // Edits made during the forced push land on the latest copies as well.
    const now = useInventoryStore.getState();
    for (const r of INVENTORY_RESOURCES) {
      for (const [id, rec] of Object.entries(now[r])) if (rec !== mid[r][id]) maps[r][id] = rec;
      for (const id of now.dirty[r] ?? []) if (!dirty[r].includes(id) && !mid.dirty[r]?.includes(id)) dirty[r].push(id);
    }
    markApplied(maps, dirty, forced.applied, sent);
    for (const c of forced.conflicts ?? []) {
      const r = FROM_WIRE.get(c.resource);
      if (!r) continue;
      // Still refused: the user chooses (banner); the record stays dirty so no pull overwrites it.
      const local = maps[r][c.id] ?? null;
      stillInConflict.push({ resource: r, id: c.id, label: labelOf(r, local ?? c.current), local, remote: c.current ? reveal(r, c.current) : null });
    }
    syncErrorsToast(forced.errors ?? [], maps);
  }
  const kept = useInventoryStore.getState().conflicts.filter((c) => waiting.has(entryKey(c.resource, c.id)));
  const fresh = stillInConflict.filter((c) => !waiting.has(entryKey(c.resource, c.id)));
  useInventoryStore.setState({ ...maps, dirty, conflicts: [...kept, ...fresh] });
  // A request that failed ends the run once what the service did answer is kept.
  if (failure) throw failure;
  if (forcedFailure) throw forcedFailure;
  span("kavrin.sync.push", t0);
}

// ---- the run ---------------------------------------------------------------------------------------

export async function syncNow(): Promise<void> {
  const inv = useInventoryStore;
  if (!signedIn() || inv.getState().syncing) return;
  // The run belongs to the account (and the local copy) it starts with: when the scope ends, its flag
  // goes at once, and whatever it is still waiting for is dropped when it comes.
  const scope = accountScope();
  const flag = scope.add(toDisposable(() => inv.setState({ syncing: false })));
  inv.setState({ syncing: true, lastSyncError: null });
  const deviceId = useAuthStore.getState().deviceId;
  const startedAt = Date.now();
  const t0 = performance.now();
  try {
    const s = inv.getState();
    const since = s.syncCursor ?? (s.lastSyncAt ? new Date(instant(s.lastSyncAt) - SINCE_MARGIN_MS).toISOString() : null);
    // Each step starts after a frame: what the page shows of the step before (the sync's status, the
    // rows it changed) is drawn in a task of its own, not in one with the next step's work.
    await nextFrame();
    await pull(since, deviceId, scope);
    await nextFrame();
    await push(deviceId, scope);
    await nextFrame();
    const cursor = await pull(since, deviceId, scope);
    checkScope(scope);
    inv.setState({ lastSyncAt: nowIso(), syncCursor: cursor ?? new Date(startedAt - SINCE_MARGIN_MS).toISOString() });
    noteCloudSuccess();
    span("kavrin.sync.run", t0);
  } catch (e) {
    if (scope.isDisposed || isStaleScope(e)) return;
    if (isAuthSessionError(e)) {
      inv.setState({ lastSyncError: null });
    } else {
      inv.setState({ lastSyncError: errorText(e) });
      noteCloudError(e);
    }
  } finally {
    if (!scope.isDisposed) {
      scope.delete(flag);
      inv.setState({ syncing: false });
    }
  }
}

// ---- ownership -------------------------------------------------------------------------------------

/** Empties the local copy, and (in the background) the core's trusted host keys; work under way is dropped. */
export function reset(): void {
  endAccountScope();
  void knownHostsIpc
    .list()
    .then((list) => Promise.all(list.map((k) => knownHostsIpc.forget(k.host, k.port).catch(() => {}))))
    .catch(() => {});
  useInventoryStore.setState({
    servers: {},
    folders: {},
    snippets: {},
    deployTargets: {},
    gitCheckouts: {},
    knownHosts: {},
    dirty: emptyDirty(),
    conflicts: [],
    lastSyncAt: null,
    syncCursor: null,
    ownerId: null,
  });
}

/** Hands the local copy to an account; true when another account's copy was wiped for it. */
export function claimFor(userId: string): boolean {
  const owner = useInventoryStore.getState().ownerId;
  if (owner === userId) return false;
  const wiped = owner !== null;
  if (wiped) reset();
  useInventoryStore.setState({ ownerId: userId });
  return wiped;
}

// ---- settling an entry of the conflicts banner -----------------------------------------------------

const entryOf = (id: string) => useInventoryStore.getState().conflicts.find((c) => c.id === id);
const removeEntry = (id: string) => useInventoryStore.setState((s) => ({ conflicts: s.conflicts.filter((c) => c.id !== id) }));
const clearDirty = (resource: InventoryResource, ...ids: string[]) =>
  useInventoryStore.setState((s) => ({ dirty: { ...s.dirty, [resource]: drop(s.dirty[resource] ?? [], ...ids) } }));

export async function keepMine(id: string): Promise<void> {
  const e = entryOf(id);
  // The record as it is now: edits and a delete made since the conflict appeared are what is kept.
  const local = (e && useInventoryStore.getState()[e.resource][e.id]) ?? e?.local;
  if (!e || !local) return;
  const deviceId = useAuthStore.getState().deviceId;
  const scope = accountScope();
  const rec = forCloud(e.resource, local);
  if (!rec) {
    toast.error("Could not keep the local copy", { description: "Unlock the vault first: this server is sealed in paranoid mode." });
    return;
  }
  const res = (await api.request<PushResponse>("/api/v1/sync/push", {
    method: "POST",
    body: { [e.resource]: [rec], force: true, ...(deviceId ? { deviceId } : {}) },
  })) ?? {};
  if (scope.isDisposed) return;
  const applied = res.applied?.[WIRE[e.resource]] ?? [];
  if (!applied.includes(e.id) && !applied.includes(local.id)) {
    const first = res.errors?.[0];
    const msgs = first ? Object.values(first.details ?? {}).flat().map(String) : [];
    toast.error("Could not keep the local copy", { description: msgs.length ? msgs.join(" ") : "The cloud rejected the overwrite." });
    return;
  }
  // Edited again while the push was out: the newer edit stays dirty for the next run.
  if (useInventoryStore.getState()[e.resource][local.id] === local) {
    clearDirty(e.resource, e.id, local.id);
    if (isTombstone(local)) {
      useInventoryStore.setState((st) => {
        const map = { ...st[e.resource] };
        delete map[local.id];
        return { [e.resource]: map } as Partial<InventoryData>;
      });
    }
  }
  removeEntry(id);
  await pull(useInventoryStore.getState().syncCursor, deviceId, scope).catch((err) => {
    if (!isStaleScope(err)) throw err;
  });
}

export function keepCloud(id: string): void {
  const e = entryOf(id);
  if (!e || !e.remote) {
    removeEntry(id);
    return;
  }
  const remote = reveal(e.resource, e.remote);
  useInventoryStore.setState((s) => {
    const map = { ...s[e.resource] };
    if (e.id !== remote.id) delete map[e.id];
    if (isTombstone(remote)) delete map[remote.id];
    else map[remote.id] = remote;
    return { [e.resource]: map } as Partial<InventoryData>;
  });
  clearDirty(e.resource, e.id, remote.id);
  removeEntry(id);
}

// Entries put off with "Later", by resource and id: their edit stays dirty, and the next conflict the
// service reports for them comes back to the banner instead of being settled by time. The account's.
const deferred = new Set<string>();
let deferredIn: DisposableStore | null = null;

/** "Later": the entry leaves the banner, its edit stays pending and is shown again at the next conflict. */
export function dismissConflict(id: string): void {
  const e = entryOf(id);
  if (!e) return;
  removeEntry(id);
  const scope = accountScope();
  if (deferredIn !== scope) {
    deferredIn = scope;
    scope.add(toDisposable(() => deferred.clear()));
  }
  deferred.add(entryKey(e.resource, e.id));
}

/** For tests and the erase: nothing of a run stays. */
export function isSyncing(): boolean {
  return useInventoryStore.getState().syncing;
}

/** Resolves once no sync runs (at once when none does). */
export function whenSyncIdle(): Promise<void> {
  if (!isSyncing()) return Promise.resolve();
  return new Promise((resolve) => {
    const stop = useInventoryStore.subscribe((s) => {
      if (s.syncing) return;
      stop();
      resolve();
    });
  });
}
