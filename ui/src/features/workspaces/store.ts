// Shared workspaces: the identity key, the workspace keys sealed to it, and the folders of servers
// shared through the cloud service, which only ever holds them sealed. Everything runs on the
// interface's one thread; requests interleave at their awaits.

import { create } from "zustand";
import { toast } from "sonner";
import {
  CryptoAuthError,
  decryptIdentityPrivateKey,
  decryptMetadata,
  decryptSecret,
  encryptIdentityPrivateKey,
  encryptMetadata,
  encryptSecret,
  generateIdentityKeyPair,
  identityPublicKeysMatch,
  isCryptoAuthError,
  openBox,
  randomWorkspaceKey,
  sealBox,
  type ServerMetadata,
  type ServerSecret,
} from "@/lib/crypto/vault";
import { applyMetadata, extractMetadata } from "@/lib/crypto/serverMetadata";
import { api, isNotFoundError } from "@/lib/api";
import { askConfirm } from "@/stores/prompts";
import { useAuthStore } from "@/features/account/persisted";
import { useVaultStore } from "@/features/vault/persisted";
import { embedIdentityKey } from "@/features/vault/store";
import { isEmptySecret } from "@/features/inventory/vault";
import { isLive, liveFolders, liveServers, useInventoryStore } from "@/features/inventory/store";
import type { ServerProfile } from "@/features/inventory/types";
import { syncNow, whenSyncIdle } from "@/features/sync/engine";
import { accountScope, checkScope, vaultScope } from "@/features/sync/scope";
import { toDisposable, type DisposableStore } from "@/stores/sessionScope";
import { clearPins, fingerprintOf, normalEmail, pin, pinnedFingerprint } from "./persisted";
import {
  canManage,
  type IdentityKey,
  type KeyChange,
  type SharedServerEntry,
  type SharedServerView,
  type Workspace,
  type WorkspaceInventory,
  type WorkspaceInvite,
  type WorkspaceMember,
  type WorkspaceRole,
} from "./types";
import { slices } from "@/lib/tasks";

export const VAULT_LOCKED_MANAGE = "Unlock the vault to manage shared workspaces.";
export const VAULT_LOCKED_SHARE = "Unlock the vault to share credentials.";
export const IDENTITY_NOT_LOADED = "Identity key is not loaded. Open Workspaces once after unlocking.";
export const WORKSPACE_KEY_MISSING = "Workspace key missing — ask an admin to re-wrap your membership.";
export const WORKSPACE_KEY_STALE = "Your workspace key no longer opens (your identity key changed) — ask an admin to share again.";
export const SIGN_IN_TO_REPAIR = "Sign in to repair this workspace.";
export const IDENTITY_MISMATCH = "The identity key on the service does not match its private key. Nothing was replaced.";
export const RESEAL_DELAY_MS = 600;

export interface WorkspacesState {
  workspaces: Workspace[];
  inventories: Record<string, WorkspaceInventory>;
  pendingInvites: WorkspaceInvite[];
  identityReady: boolean;
  loading: boolean;
  lastError: string | null;
  /** Members whose looked-up key differs from the pinned one, waiting for the user's word. */
  keyChanges: KeyChange[];
}

const initial = (): WorkspacesState => ({
  workspaces: [],
  inventories: {},
  pendingInvites: [],
  identityReady: false,
  loading: true,
  lastError: null,
  keyChanges: [],
});

export const useWorkspacesStore = create<WorkspacesState>()(initial);

const get = () => useWorkspacesStore.getState();
const set = (p: Partial<WorkspacesState>) => useWorkspacesStore.setState(p);
const signedIn = () => !!useAuthStore.getState().tokens;
const userId = (): string | null => {
  const id = useAuthStore.getState().user?.id;
  return typeof id === "string" && id ? id : null;
};
const vaultKey = () => useVaultStore.getState().key;
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const path = (...parts: string[]) => `/api/v1/workspaces/${parts.map(encodeURIComponent).join("/")}`;

// ---- the identity ------------------------------------------------------------------------------------

// The identity private key, filled after the vault opened; never stored.
let identity: { privateKey: Uint8Array; publicKey: string } | null = null;
let identityLoad: Promise<void> | null = null;
// Bumped whenever the cache changes, so the shared views are worked out again.
let identityVersion = 0;
// Workspace keys opened from the caller's wraps, by wrap text, under the cached identity, and the
// shared metadata opened under them, by wrap, server and sealed text: each opening is a step of
// milliseconds, and the views are worked out again on every change. Emptied with the identity.
const openedKeys = new Map<string, Uint8Array>();
let openedMetadata = new Map<string, ServerMetadata>();

function forgetOpened(): void {
  openedKeys.clear();
  openedMetadata = new Map();
}

// The vault scope the identity cache was filled in: a lock empties it.
let identityIn: DisposableStore | null = null;

function cacheIdentity(privateKey: Uint8Array, publicKey: string): void {
  identity = { privateKey, publicKey };
  forgetOpened();
  identityVersion++;
  const scope = vaultScope();
  if (identityIn !== scope) {
    identityIn = scope;
    scope.add(toDisposable(clearIdentityCache));
  }
}

// The account scope the lists, timers and repair marks were made in: a sign-out or an erase empties them.
let listsIn: DisposableStore | null = null;

/** The account's scope, which this store's state has joined. */
function ownScope(): DisposableStore {
  const scope = accountScope();
  if (listsIn !== scope) {
    listsIn = scope;
    scope.add(
      toDisposable(() => {
        for (const t of resealTimers.values()) clearTimeout(t);
        resealTimers.clear();
        repairing.clear();
        declinedReseals.clear();
        memo = null;
        clearLists();
      }),
    );
  }
  return scope;
}

export function clearIdentityCache(): void {
  if (identity) identityVersion++;
  identity = null;
  forgetOpened();
  set({ identityReady: false });
}

/** The workspace key in a wrap, opened once per identity; fails as `openBox` does. */
function openedKey(privateKey: Uint8Array, wrap: string): Uint8Array {
  let key = openedKeys.get(wrap);
  if (!key) {
    key = openBox(privateKey, wrap);
    openedKeys.set(wrap, key);
  }
  return key;
}

const metadataKey = (wrap: string, id: string, sealed: string) => `${wrap}\u0000${id}\u0000${sealed}`;

/** An entry's shared metadata, opened once; null when it does not open (the placeholders stay). */
function openedMetadataOf(wrap: string, id: string, sealed: string, wsKey: Uint8Array): ServerMetadata | null {
  const k = metadataKey(wrap, id, sealed);
  let m = openedMetadata.get(k);
  if (!m) {
    try {
      m = decryptMetadata(wsKey, id, sealed);
    } catch {
      return null;
    }
    openedMetadata.set(k, m);
  }
  return m;
}

/** How long opening keeps the thread before the page gets a turn. */
const OPEN_SLICE_MS = 20;

/**
 * Opens what the views need of these inventories ahead, a slice at a time, so the views' one
 * synchronous pass has nothing left to open; what is no longer shared is dropped from the cache.
 */
async function openAhead(inventories: WorkspaceInventory[]): Promise<void> {
  const held = openedMetadata;
  const next = new Map<string, ServerMetadata>();
  const { pause } = slices(OPEN_SLICE_MS);
  for (const inv of inventories) {
    const wrap = inv.wrappedWorkspaceKey;
    if (!identity || !wrap) continue;
    const mine = identity;
    let key: Uint8Array;
    try {
      key = openedKey(mine.privateKey, wrap);
    } catch {
      continue; // a stale wrap: the views keep the placeholders, and the owner's next operation repairs it
    }
    await pause();
    for (const entry of inv.servers ?? []) {
      if (identity !== mine) return; // the identity changed meanwhile: what was opened is gone with it
      const id = entry.profile?.id ?? entry.server;
      if (!entry.metadataCiphertext) continue;
      const k = metadataKey(wrap, id, entry.metadataCiphertext);
      const m = held.get(k) ?? openedMetadataOf(wrap, id, entry.metadataCiphertext, key);
      if (m) next.set(k, m);
      await pause();
    }
  }
  if (identity && openedMetadata === held) openedMetadata = next;
}

export const identityCached = (): boolean => identity !== null;

async function loadOrRepairIdentity(key: Uint8Array): Promise<void> {
  // Opened under this vault's key for this account: a lock or a sign-out meanwhile drops the answer.
  const scope = vaultScope();
  let stored: IdentityKey | null = null;
  try {
    stored = await api.request<IdentityKey>("/api/v1/identity-key");
  } catch (e) {
    if (!isNotFoundError(e)) throw e;
  }
  checkScope(scope);
  if (stored) {
    // Replacing the identity breaks every workspace key wrapped to it: only a sealed private key that
    // fails to authenticate under this vault's key (sealed under another one) is proof that it is
    // unusable. Any other failure while opening or checking it is passed on.
    let priv: Uint8Array | null = null;
    try {
      priv = decryptIdentityPrivateKey(key, stored.privateKeyCiphertext);
    } catch (e) {
      if (!isCryptoAuthError(e)) throw e;
    }
    if (priv) {
      if (priv.length !== 32 || !(await identityPublicKeysMatch(priv, stored.publicKey))) throw new Error(IDENTITY_MISMATCH);
      checkScope(scope);
      cacheIdentity(priv, stored.publicKey);
      return;
    }
  }
  const pair = await generateIdentityKeyPair();
  checkScope(scope);
  await api.request("/api/v1/identity-key", {
    method: "PUT",
    body: { publicKey: pair.publicKey, privateKeyCiphertext: encryptIdentityPrivateKey(key, pair.privateKey) },
  });
  checkScope(scope);
  cacheIdentity(pair.privateKey, pair.publicKey);
}

/** Loads (or publishes) the identity; one load at a time, so two callers never publish two keys. */
export async function ensureIdentity(): Promise<void> {
  if (!signedIn()) return;
  const key = vaultKey();
  if (!key) throw new Error(VAULT_LOCKED_MANAGE);
  identityLoad ??= loadOrRepairIdentity(key).finally(() => {
    identityLoad = null;
  });
  await identityLoad;
  set({ identityReady: true });
}

function requireIdentity(): { privateKey: Uint8Array; publicKey: string } {
  if (!identity) throw new Error(IDENTITY_NOT_LOADED);
  return identity;
}

/** After the vault opens. Any failure leaves the cache empty. */
export async function warmIdentityCache(): Promise<void> {
  if (!signedIn() || !vaultKey()) {
    clearIdentityCache();
    return;
  }
  try {
    await ensureIdentity();
  } catch {
    clearIdentityCache();
  }
}

// ---- trusting other accounts' keys ---------------------------------------------------------------------

function noteKeyChange(email: string, pinned: string, seen: string): void {
  const rest = get().keyChanges.filter((c) => c.email !== email);
  const known = get().keyChanges.find((c) => c.email === email && c.seen === seen);
  set({ keyChanges: [...rest, { email, pinned, seen }] });
  if (!known) {
    toast.warning(`The identity key of ${email} changed`, {
      id: `key-change-${email}`,
      description: "Nothing is shared with the new key until you confirm it in Workspaces.",
    });
  }
}

/** Whether a looked-up key may be wrapped to: pinned on first use, then only the pinned one. */
function trusted(email: string, publicKey: string): boolean {
  const me = userId();
  if (!me) return false;
  const fp = fingerprintOf(publicKey);
  const pinned = pinnedFingerprint(me, email);
  if (pinned === null) {
    pin(me, email, fp);
    return true;
  }
  if (pinned === fp) return true;
  noteKeyChange(email, pinned, fp);
  return false;
}

async function lookupKey(email: string): Promise<string | null> {
  try {
    return (await api.request<{ publicKey: string }>("/api/v1/identity-key/lookup", { query: { email } })).publicKey;
  } catch (e) {
    if (isNotFoundError(e)) return null;
    throw e;
  }
}

/** The workspace key sealed to the account's key, or null (no identity key yet, or a key not trusted). */
async function wrapFor(email: string, workspaceKey: Uint8Array): Promise<string | null> {
  const email1 = normalEmail(email);
  const publicKey = await lookupKey(email1);
  if (!publicKey || !trusted(email1, publicKey)) return null;
  return sealBox(publicKey, workspaceKey);
}

export interface MemberKeyStatus {
  /** The fingerprint of the key the service hands out now, or null when the account has none. */
  fingerprint: string | null;
  status: "trusted" | "changed" | "none";
}

/** What the members list shows for an account's key (pinning it when first seen). */
export async function memberKeyStatus(email: string): Promise<MemberKeyStatus> {
  const e = normalEmail(email);
  const publicKey = await lookupKey(e);
  if (!publicKey) return { fingerprint: null, status: "none" };
  const fp = fingerprintOf(publicKey);
  return { fingerprint: fp, status: trusted(e, publicKey) ? "trusted" : "changed" };
}

/**
 * The user checked the new key with its owner: pin it, and wrap every managed workspace's key to it
 * for that member. A key that changed again since the notice is not the one confirmed.
 */
export async function confirmMemberKey(email: string): Promise<void> {
  const e = normalEmail(email);
  const change = get().keyChanges.find((c) => c.email === e);
  const me = userId();
  if (!change || !me) return;
  const publicKey = await lookupKey(e);
  if (!publicKey || fingerprintOf(publicKey) !== change.seen) {
    throw new Error(`The key of ${e} changed again. Check it with them before trusting it.`);
  }
  pin(me, e, change.seen);
  set({ keyChanges: get().keyChanges.filter((c) => c.email !== e) });
  for (const ws of get().workspaces.filter((w) => canManage(roleIn(w.id)))) {
    try {
      const key = openWrap(ws.id);
      if (!key) continue;
      const member = (await listMembers(ws.id)).find((m) => normalEmail(m.email) === e);
      if (member) await patchMember(ws.id, member.userId, { wrappedWorkspaceKey: sealBox(publicKey, key) });
    } catch {
      // the next refresh of an owner or admin wraps what is still missing
    }
  }
  await refresh();
}

// ---- workspace keys --------------------------------------------------------------------------------------

const roleIn = (wid: string): WorkspaceRole | undefined =>
  get().inventories[wid]?.myRole ?? get().workspaces.find((w) => w.id === wid)?.myRole;

/** The caller's workspace key from the stored wrap, or null when there is none; fails when it does not open. */
function openWrap(wid: string): Uint8Array | null {
  const wrap = get().inventories[wid]?.wrappedWorkspaceKey ?? "";
  if (!wrap) return null;
  return openedKey(requireIdentity().privateKey, wrap);
}

const fetchInventory = (wid: string) => api.request<WorkspaceInventory>(path(wid, "inventory"));

function storeInventory(inv: WorkspaceInventory): void {
  set({ inventories: { ...get().inventories, [inv.workspace.id]: inv } });
}

/** The caller's workspace key, repaired by the owner when the wrap is missing or stale. */
async function workspaceKey(wid: string): Promise<Uint8Array> {
  const priv = requireIdentity().privateKey;
  let wrap = get().inventories[wid]?.wrappedWorkspaceKey ?? "";
  if (!wrap) {
    const inv = await fetchInventory(wid);
    storeInventory(inv);
    wrap = inv.wrappedWorkspaceKey;
  }
  if (wrap) {
    try {
      return openBox(priv, wrap);
    } catch (e) {
      if (!isCryptoAuthError(e)) throw e;
    }
  }
  return repairWorkspaceKey(wid);
}

// The workspaces whose key is being replaced (one repair per workspace at a time).
const repairing = new Set<string>();

async function repairWorkspaceKey(wid: string): Promise<Uint8Array> {
  if (roleIn(wid) !== "owner" || repairing.has(wid)) throw new CryptoAuthError();
  repairing.add(wid);
  try {
    const fresh = randomWorkspaceKey();
    const me = userId();
    if (!me) throw new Error(SIGN_IN_TO_REPAIR);
    await patchMember(wid, me, { wrappedWorkspaceKey: sealBox(requireIdentity().publicKey, fresh) });
    // Only this account's own folders can be sealed here (admins re-seal theirs at their next refresh),
    // and private keys go under the new key only with the user's word, as when they were first shared.
    const own = new Set(liveFolders().map((f) => f.id));
    const folders = sharedFolderIds(wid).filter((id) => own.has(id));
    await refresh();
    for (const folderId of folders) await publishFolder(wid, folderId, fresh, { asked: true });
    for (const m of await listMembers(wid)) {
      if (m.userId === me) continue;
      const wrap = await wrapFor(m.email, fresh);
      if (wrap) await patchMember(wid, m.userId, { wrappedWorkspaceKey: wrap });
    }
    await refresh();
    return fresh;
  } finally {
    repairing.delete(wid);
  }
}

/** Wraps the key for members who have none yet; never fails (failures wait for the next refresh). */
async function wrapMissing(wid: string, key: Uint8Array): Promise<void> {
  try {
    const me = userId();
    for (const m of await listMembers(wid)) {
      if (m.userId === me || m.wrappedWorkspaceKey) continue;
      const wrap = await wrapFor(m.email, key);
      if (wrap) await patchMember(wid, m.userId, { wrappedWorkspaceKey: wrap });
    }
  } catch {
    // background work reports nothing
  }
}

// ---- refresh ------------------------------------------------------------------------------------------------

// Refreshes started, and the latest whose answers were stored: one that opened its answers for longer
// than a later one stores nothing older over that one's.
let refreshesStarted = 0;
let refreshStored = 0;

export async function refresh(): Promise<void> {
  const run = ++refreshesStarted;
  if (!signedIn()) {
    refreshStored = run;
    set({ workspaces: [], inventories: {}, pendingInvites: [], loading: false });
    return;
  }
  const scope = ownScope();
  set({ loading: true, lastError: null });
  try {
    await ensureIdentity();
    const [workspaces, pendingInvites, all] = await Promise.all([
      api.request<Workspace[]>("/api/v1/workspaces/"),
      api.request<WorkspaceInvite[]>("/api/v1/workspaces/invites/pending"),
      api.request<{ workspaces: WorkspaceInventory[] }>("/api/v1/workspaces/inventory"),
    ]);
    const inventories: Record<string, WorkspaceInventory> = {};
    for (const inv of all.workspaces ?? []) inventories[inv.workspace.id] = inv;
    await openAhead(all.workspaces ?? []);
    // Answers for an account that has signed out since are dropped.
    if (scope.isDisposed) return;
    if (run > refreshStored && signedIn()) {
      refreshStored = run;
      set({ workspaces: workspaces ?? [], pendingInvites: pendingInvites ?? [], inventories, loading: false });
    }
  } catch (e) {
    if (!scope.isDisposed) set({ lastError: errorText(e), loading: false });
    return;
  }
  for (const ws of get().workspaces) {
    if (!canManage(roleIn(ws.id))) continue;
    let key: Uint8Array | null = null;
    try {
      key = openWrap(ws.id);
    } catch {
      key = null;
    }
    if (key) await wrapMissing(ws.id, key);
    if (key && !repairing.has(ws.id)) await resealStaleFolders(ws.id, key);
  }
}

// Folders whose re-seal the user declined, by workspace, folder and wrap: not asked again until the key changes.
const declinedReseals = new Set<string>();

/**
 * After the owner replaced a workspace key, the servers this account shared are still sealed under the
 * old one and open for nobody: each of its own shared folders whose servers no longer open is shared
 * again under the current key (asking first for private keys). Failures wait for the next refresh.
 */
async function resealStaleFolders(wid: string, key: Uint8Array): Promise<void> {
  const inv = get().inventories[wid];
  if (!inv) return;
  const shared = new Set(inv.folders.map((f) => f.id));
  const entries = new Map(inv.servers.map((e) => [e.server, e]));
  const mine = liveServers();
  for (const folder of liveFolders().filter((f) => shared.has(f.id))) {
    const mark = `${wid}\u0000${folder.id}\u0000${inv.wrappedWorkspaceKey}`;
    if (declinedReseals.has(mark)) continue;
    const stale = mine.some((s) => {
      const e = entries.get(s.id);
      return s.folder === folder.id && !!e?.metadataCiphertext && !openedMetadataOf(inv.wrappedWorkspaceKey, s.id, e.metadataCiphertext, key);
    });
    if (!stale) continue;
    try {
      const { sent } = await publishFolder(wid, folder.id, key, { asked: true });
      if (!sent) declinedReseals.add(mark);
    } catch {
      // the next refresh tries again
    }
  }
}

export async function refreshPending(): Promise<void> {
  if (!signedIn()) {
    set({ pendingInvites: [] });
    return;
  }
  try {
    set({ pendingInvites: (await api.request<WorkspaceInvite[]>("/api/v1/workspaces/invites/pending")) ?? [] });
  } catch {
    // the old list stays
  }
}

// ---- workspaces, invites, members ------------------------------------------------------------------------

export async function createWorkspace(name: string, description = ""): Promise<Workspace> {
  await ensureIdentity();
  const me = requireIdentity();
  const key = randomWorkspaceKey();
  const ws = await api.request<Workspace>("/api/v1/workspaces/", {
    method: "POST",
    body: { name, description, wrappedWorkspaceKey: sealBox(me.publicKey, key) },
  });
  await refresh();
  return ws;
}

export async function invite(wid: string, email: string, role: WorkspaceRole): Promise<WorkspaceInvite> {
  await ensureIdentity();
  const key = await workspaceKey(wid);
  const e = normalEmail(email);
  // No identity yet, or a key that is not trusted: the invite goes without a wrap; a later refresh
  // of an owner or admin wraps to the account's trusted key.
  const wrappedWorkspaceKey = (await wrapFor(e, key)) ?? "";
  const sent = await api.request<WorkspaceInvite>(path(wid, "invites"), { method: "POST", body: { email: e, role, wrappedWorkspaceKey } });
  await refresh();
  return sent;
}

/** True when the new membership already carries a wrapped key. */
export async function acceptInvite(token: string): Promise<boolean> {
  await ensureIdentity();
  const member = await api.request<WorkspaceMember>(`/api/v1/workspaces/invites/${encodeURIComponent(token)}/accept`, { method: "POST", body: {} });
  await refresh();
  return !!member?.wrappedWorkspaceKey;
}

export const listMembers = async (wid: string): Promise<WorkspaceMember[]> => (await api.request<WorkspaceMember[]>(path(wid, "members") + "/")) ?? [];

function patchMember(wid: string, uid: string, body: Record<string, unknown>): Promise<unknown> {
  return api.request(path(wid, "members", uid) + "/", { method: "PATCH", body });
}

export async function updateMember(wid: string, uid: string, patch: { role?: WorkspaceRole; serverRoles?: Record<string, WorkspaceRole> }): Promise<void> {
  await patchMember(wid, uid, patch);
  await refresh();
}

export async function removeMember(wid: string, uid: string): Promise<void> {
  await api.request(path(wid, "members", uid) + "/", { method: "DELETE" });
  await refresh();
}

export async function deleteWorkspace(wid: string): Promise<void> {
  await api.request(path(wid) + "/", { method: "DELETE" });
  await refresh();
}

export async function unshareFolder(wid: string, folderId: string): Promise<void> {
  await api.request(path(wid, "folders", folderId), { method: "DELETE" });
  await refresh();
}

export interface ExportBundle {
  id: string;
  status: string;
  error?: string | null;
}
export const requestExport = () => api.request<ExportBundle>("/api/v1/exports/", { method: "POST" });
export const getExport = (id: string) => api.request<ExportBundle>(`/api/v1/exports/${encodeURIComponent(id)}/`);

// ---- sharing ----------------------------------------------------------------------------------------------

export type ShareWarning = "path" | "agent" | "empty";

interface SharedItem {
  serverId: string;
  secretCiphertext: string;
  metadataCiphertext: string;
}

interface Built {
  item: SharedItem;
  warning: ShareWarning | null;
  /** Private-key text the shared secret carries, named for the question asked before it leaves. */
  keyName: string | null;
  privateKey: string | null;
}

/** The server's shared secret and metadata under the workspace key. */
async function buildShared(s: ServerProfile, wsKey: Uint8Array, vKey: Uint8Array): Promise<Built> {
  let secret: ServerSecret = {};
  if (s.secretCiphertext) {
    try {
      secret = decryptSecret(vKey, s.id, s.secretCiphertext);
    } catch {
      secret = {};
    }
  }
  let warning: ShareWarning | null = null;
  const filePath = secret.identityPath?.trim() ?? "";
  if (isEmptySecret(secret)) warning = s.authMethod === "agent" ? "agent" : "empty";
  else if (filePath && !secret.privateKey?.trim()) secret = await embedIdentityKey(secret);
  if (secret.privateKey?.trim()) {
    // Teammates use the key text; this computer's path means nothing to them.
    const rest = { ...secret };
    delete rest.identityPath;
    secret = rest;
  } else if (filePath) {
    warning = "path";
  }
  const privateKey = secret.privateKey?.trim() ? secret.privateKey : null;
  return {
    item: { serverId: s.id, secretCiphertext: encryptSecret(wsKey, s.id, secret), metadataCiphertext: encryptMetadata(wsKey, s.id, extractMetadata(s)) },
    warning,
    keyName: privateKey ? (filePath ? `${filePath} (${s.label})` : `the pasted key of ${s.label}`) : null,
    privateKey,
  };
}

/** Asks before private keys leave for every member; true when there are none or the user agrees. */
async function confirmKeys(workspaceName: string, names: string[]): Promise<boolean> {
  if (!names.length) return true;
  return askConfirm({
    title: names.length === 1 ? "Share a private key?" : `Share ${names.length} private keys?`,
    description: `Every member of “${workspaceName}” will be able to use ${names.length === 1 ? "this key" : "these keys"}: ${names.join(", ")}.`,
    confirmLabel: names.length === 1 ? "Share the key" : "Share the keys",
  });
}

const workspaceName = (wid: string) => get().inventories[wid]?.workspace.name ?? get().workspaces.find((w) => w.id === wid)?.name ?? "this workspace";

/** Seals every live server of the folder and sends them; false when the user kept the keys back. */
async function publishFolder(wid: string, folderId: string, wsKey: Uint8Array, o: { asked: boolean }): Promise<{ sent: boolean; warnings: ShareWarning[] }> {
  const vKey = vaultKey();
  if (!vKey) throw new Error(VAULT_LOCKED_SHARE);
  const built: Built[] = [];
  for (const s of liveServers().filter((x) => x.folder === folderId)) built.push(await buildShared(s, wsKey, vKey));
  const names = built.map((b) => b.keyName).filter((n): n is string => !!n);
  if (o.asked && !(await confirmKeys(workspaceName(wid), names))) return { sent: false, warnings: [] };
  await api.request(path(wid, "share-folder"), { method: "POST", body: { folderId, servers: built.map((b) => b.item) } });
  return { sent: true, warnings: built.map((b) => b.warning).filter((w): w is ShareWarning => !!w) };
}

function dirtyInventory(folderId: string): boolean {
  const d = useInventoryStore.getState().dirty;
  return d.folders.includes(folderId) || liveServers().some((s) => s.folder === folderId && d.servers.includes(s.id));
}

/** Shares a folder of the personal inventory; false when the user declined to share its private keys. */
export async function shareFolder(wid: string, folderId: string): Promise<boolean> {
  if (!vaultKey()) throw new Error(VAULT_LOCKED_SHARE);
  await ensureIdentity();
  if (!get().inventories[wid]?.wrappedWorkspaceKey) {
    await refresh();
    if (!get().inventories[wid]) storeInventory(await fetchInventory(wid));
  }
  let key: Uint8Array;
  try {
    key = openWrap(wid) ?? (await repairWorkspaceKey(wid));
  } catch (e) {
    if (!isCryptoAuthError(e)) throw e;
    key = await repairWorkspaceKey(wid);
  }
  // The service names shared folders and servers from the synced copy: let it know them first.
  await syncWhile(() => dirtyInventory(folderId));
  const { sent, warnings } = await publishFolder(wid, folderId, key, { asked: true });
  if (!sent) return false;
  await wrapMissing(wid, key);
  await refresh();
  if (warnings.includes("path")) {
    toast.warning("A shared host uses a key file on this computer", {
      description: "Teammates may be asked for the key. Paste the PEM into the server profile and share again.",
    });
  } else if (warnings.length) {
    toast.warning("Some hosts have no saved password or key", { description: "Teammates will be asked for credentials when they connect." });
  }
  return true;
}

/** Syncs until the service holds these edits. A sync already running may have read the inventory before
 * them, and syncNow returns at once while one runs: wait for it, then sync again (a few rounds at most,
 * so an unreachable service only delays the share). */
async function syncWhile(isDirty: () => boolean): Promise<void> {
  for (let round = 0; round < 3 && isDirty(); round++) {
    await syncIdle();
    if (!isDirty()) return;
    await syncNow().catch(() => {});
  }
}

/** Resolves once no inventory sync runs. */
export const syncIdle = whenSyncIdle;

// ---- re-sealing after an owner's edit -----------------------------------------------------------------------

const resealTimers = new Map<string, ReturnType<typeof setTimeout>>();
// Re-seals under way, so tests (and a sign-out) can tell when the last one is done.
let resealsRunning = 0;

/** True while a re-seal waits for its timer or runs. */
export const resealsPending = (): boolean => resealTimers.size > 0 || resealsRunning > 0;

export function scheduleSharedServerSync(serverId: string): void {
  if (!signedIn()) return;
  ownScope();
  const old = resealTimers.get(serverId);
  if (old) clearTimeout(old);
  resealTimers.set(
    serverId,
    setTimeout(() => {
      resealTimers.delete(serverId);
      resealsRunning++;
      void resealServer(serverId)
        .catch(() => {})
        .finally(() => resealsRunning--);
    }, RESEAL_DELAY_MS),
  );
}

/** The private key a workspace already holds for a server, when it opens. */
function sharedKeyText(entry: SharedServerEntry | undefined, wsKey: Uint8Array): string | null {
  if (!entry?.secretCiphertext) return null;
  try {
    return decryptSecret(wsKey, entry.server, entry.secretCiphertext).privateKey ?? null;
  } catch {
    return null;
  }
}

export async function resealServer(serverId: string): Promise<void> {
  if (!signedIn()) return;
  const before = useInventoryStore.getState().servers[serverId] as ServerProfile | undefined;
  await syncWhile(() => useInventoryStore.getState().dirty.servers.includes(serverId));
  // A deletion the sync has applied is purged from the inventory: the server is gone, and so is its share.
  const s = (useInventoryStore.getState().servers[serverId] as ServerProfile | undefined) ?? (before && { ...before, deletedAt: before.deletedAt ?? new Date().toISOString() });
  if (!s) return;
  let touched = false;
  for (const inv of Object.values(get().inventories)) {
    if (!canManage(inv.myRole)) continue;
    const wid = inv.workspace.id;
    const entry = inv.servers.find((e) => e.server === serverId || e.profile?.id === serverId);
    try {
      if (isLive(s) && s.folder && inv.folders.some((f) => f.id === s.folder)) {
        const vKey = vaultKey();
        const key = vKey ? openWrap(wid) : null;
        if (!vKey || !key) continue;
        const built = await buildShared(s, key, vKey);
        // A private key that was not shared before goes only with the user's word.
        if (built.privateKey && built.privateKey !== sharedKeyText(entry, key) && !(await confirmKeys(inv.workspace.name, [built.keyName!]))) continue;
        await api.request(path(wid, "share-folder"), { method: "POST", body: { folderId: s.folder, servers: [built.item] } });
        touched = true;
      } else if (entry) {
        try {
          await api.request(path(wid, "servers", serverId, "secret"), { method: "DELETE" });
        } catch (e) {
          if (!isNotFoundError(e)) throw e;
        }
        touched = true;
      }
    } catch {
      // the next save or refresh tries again
    }
  }
  if (touched) await refresh();
}

/** A folder of the personal inventory was deleted: it is unshared from every workspace this account manages. */
export function unshareDeletedFolder(folderId: string): void {
  if (!signedIn()) return;
  const scope = ownScope();
  const held = Object.values(get().inventories).filter((inv) => canManage(inv.myRole) && inv.folders.some((f) => f.id === folderId));
  if (!held.length) return;
  resealsRunning++;
  void (async () => {
    for (const inv of held) {
      if (scope.isDisposed) return;
      try {
        await api.request(path(inv.workspace.id, "folders", folderId), { method: "DELETE" });
      } catch (e) {
        // gone already counts as done; another failure leaves it shared, to unshare from the panel
        if (!isNotFoundError(e)) continue;
      }
    }
    if (!scope.isDisposed) await refresh();
  })()
    .catch(() => {})
    .finally(() => resealsRunning--);
}

// ---- the shared views ---------------------------------------------------------------------------------------

function viewOf(inv: WorkspaceInventory, entry: SharedServerEntry, wsKey: Uint8Array | null, own: Record<string, unknown>): SharedServerView {
  const id = entry.profile?.id ?? entry.server;
  let base: ServerProfile = { ...entry.profile, id };
  const metadata = entry.metadataCiphertext && wsKey ? openedMetadataOf(inv.wrappedWorkspaceKey, id, entry.metadataCiphertext, wsKey) : null;
  if (metadata) base = applyMetadata(base, metadata);
  const mine = own[id] as ServerProfile | undefined;
  if (mine && isLive(mine)) {
    base = { ...mine, metadataCiphertext: entry.metadataCiphertext || mine.metadataCiphertext };
  }
  return {
    ...base,
    secretCiphertext: entry.secretCiphertext || base.secretCiphertext || "",
    metadataCiphertext: entry.metadataCiphertext,
    workspaceId: inv.workspace.id,
    workspaceName: inv.workspace.name,
    workspaceRole: entry.myRole ?? inv.myRole,
    workspaceSecretCiphertext: entry.secretCiphertext,
    shared: true,
  };
}

let memo: { inventories: unknown; servers: unknown; identity: number; views: SharedServerView[] } | null = null;

/** Every server of every workspace inventory, as shared views. */
export function sharedServers(): SharedServerView[] {
  const inventories = get().inventories;
  const servers = useInventoryStore.getState().servers;
  if (memo && memo.inventories === inventories && memo.servers === servers && memo.identity === identityVersion) return memo.views;
  const views: SharedServerView[] = [];
  for (const inv of Object.values(inventories)) {
    let key: Uint8Array | null = null;
    try {
      key = identity && inv.wrappedWorkspaceKey ? openedKey(identity.privateKey, inv.wrappedWorkspaceKey) : null;
    } catch {
      key = null;
    }
    for (const entry of inv.servers ?? []) views.push(viewOf(inv, entry, key, servers));
  }
  memo = { inventories, servers, identity: identityVersion, views };
  return views;
}

export const isSharedServer = (p: unknown): p is SharedServerView => !!p && typeof p === "object" && (p as { shared?: unknown }).shared === true && typeof (p as { workspaceId?: unknown }).workspaceId === "string";

export const sharedFolderIds = (wid: string): string[] => (get().inventories[wid]?.folders ?? []).map((f) => f.id);

/** Opens a shared view's secret; synchronous, for connecting and for the sudo-password lookup. */
export function decryptSharedSecret(view: Pick<SharedServerView, "id" | "workspaceId" | "workspaceSecretCiphertext">): ServerSecret {
  const priv = requireIdentity().privateKey;
  const wrap = get().inventories[view.workspaceId]?.wrappedWorkspaceKey ?? "";
  if (!wrap) throw new Error(WORKSPACE_KEY_MISSING);
  const key = openBox(priv, wrap);
  return view.workspaceSecretCiphertext ? decryptSecret(key, view.id, view.workspaceSecretCiphertext) : {};
}

/** The live folders of the personal inventory that are shared into a workspace. */
export const sharedLiveFolders = (wid: string) => {
  const ids = new Set(sharedFolderIds(wid));
  return liveFolders().filter((f) => ids.has(f.id));
};

// ---- ends ------------------------------------------------------------------------------------------------------

/** Signed out: the lists go; the identity cache goes with the vault. */
export function clearLists(): void {
  set({ workspaces: [], inventories: {}, pendingInvites: [], keyChanges: [] });
}

/** The local data was erased. */
export function reset(): void {
  for (const t of resealTimers.values()) clearTimeout(t);
  resealTimers.clear();
  repairing.clear();
  clearIdentityCache();
  clearPins();
  memo = null;
  useWorkspacesStore.setState(initial());
}
