// The vault's operations over its persisted state (`useVaultStore`, saved
// under "kavrin.vault" without the key). This module is the one owner of the
// vault key: it creates the vault, holds the key while the vault is open,
// and decides by the protection level when the key store may remember it.
//
// Cloud sign-in is not part of this build: the vault behaves as when signed
// out (no pull, no push, no rotation), but every step that a sign-in needs is
// kept here so the account flow only has to call it.

import { create } from "zustand";
import {
  createConvenienceVault,
  createVault,
  decodeRecoveryKit,
  decodeVaultKey,
  decryptMetadata,
  decryptSecret,
  DEFAULT_KDF,
  encodeRecoveryKit,
  encodeVaultKey,
  encryptMetadata,
  encryptSecret,
  unlockVault,
  unlockVaultWithAccountPassword,
  unwrapVaultProtection,
  verifyKey,
  wrapVaultWithAccountPassword,
  wrapVaultWithPassword,
  checkKdfParameters,
  type KdfCost,
  type ServerMetadata,
  type ServerSecret,
  type VaultParameters,
  type VaultParametersDraft,
} from "@/lib/crypto/vault";
import { local, presence } from "@/lib/ipc";
import { keychainClear, keychainGet, keychainSet } from "@/lib/vaultKeychain";
import { useInventoryStore, type SyncedRecord } from "@/stores/inventory";
import { whenHydrated } from "@/stores/persist";
import { useAuthStore } from "@/features/account/persisted";
import { useVaultStore } from "./persisted";
import { normalizeProtectionLevel, persistsVaultKey, type VaultProtectionLevel } from "./policy";

export { useVaultStore };

// ---- runtime state (never persisted) -----------------------------------------------

interface VaultRuntime {
  /** The key store refused the last write (no keyring on this computer, or it is locked). */
  keyStoreFailed: boolean;
  keyStoreError: string | null;
}

export const useVaultRuntime = create<VaultRuntime>()(() => ({ keyStoreFailed: false, keyStoreError: null }));

/** Cost for new vaults; tests lower it, the product keeps the default. */
export const vaultConfig: { kdfCost: KdfCost } = { kdfCost: DEFAULT_KDF };

export const LOCKED = "The vault is locked.";
export const NO_KEY_STORE_FOR_OFF =
  "This device cannot remember the vault key, so turning protection off would make saved credentials unreadable after a restart. Keep protection on.";

// ---- hooks run when the vault opens and closes ---------------------------------------------

type Hook = () => void | Promise<void>;
const openHooks: Hook[] = [];
const closeHooks: Hook[] = [];

/** Registers a step run (without waiting) every time the vault opens; returns its removal. */
export function onVaultOpened(h: Hook): () => void {
  openHooks.push(h);
  return () => void openHooks.splice(openHooks.indexOf(h), 1);
}
export function onVaultClosed(h: Hook): () => void {
  closeHooks.push(h);
  return () => void closeHooks.splice(closeHooks.indexOf(h), 1);
}
function runHooks(list: Hook[]) {
  for (const h of [...list]) {
    try {
      void Promise.resolve(h()).catch((err) => console.error("vault hook failed", err));
    } catch (err) {
      console.error("vault hook failed", err);
    }
  }
}

// ---- state helpers ------------------------------------------------------------------------

const st = () => useVaultStore.getState();
const params = (): VaultParameters | null => (st().parameters as unknown as VaultParameters | null) ?? null;
const setParams = (p: VaultParameters | null) => useVaultStore.setState({ parameters: p as unknown as Record<string, unknown> | null });
const keyOf = () => st().key;
const unlockedGen = () => st().unlockedAuthGeneration ?? 0;
const now = () => new Date().toISOString();
const signedIn = () => !!useAuthStore.getState().tokens;

function complete(draft: VaultParametersDraft, previous?: VaultParameters | null): VaultParameters {
  const t = now();
  return { ...draft, keyVersion: previous?.keyVersion ?? 1, createdAt: previous?.createdAt ?? t, updatedAt: t };
}

function openWith(key: Uint8Array) {
  useVaultStore.setState({ key, unlockedAuthGeneration: st().authGeneration });
  const old = pendingReseal;
  if (old) {
    pendingReseal = null;
    resealInventory(old, key);
  }
  runHooks(openHooks);
}

// ---- queries --------------------------------------------------------------------------------

export const isInitialised = () => params() !== null;
export const isUnlocked = () => keyOf() !== null;
export const protectionLevel = (): VaultProtectionLevel => {
  const p = params();
  return p ? normalizeProtectionLevel(p.protectionLevel) : "off";
};
export const hasAccountWrap = () => {
  const p = params();
  return !!p && !!p.wrappedVaultKey && !!p.accountWrapSalt;
};

/**
 * True when opening the vault needs a typed secret. At low this holds for any
 * closed vault, not only after a new sign-in: the gate tries the silent path
 * first, and when the key store has lost the key (or never had it, with no
 * keyring) the PIN is the only way back in.
 */
export function needsUnlockPrompt(): boolean {
  if (isUnlocked() || !isInitialised()) return false;
  return protectionLevel() !== "off";
}

export function needsRecovery(): boolean {
  return !isUnlocked() && isInitialised() && protectionLevel() === "off";
}

/**
 * Sealed credentials exist (on this device, or in the signed-in account's vault) while the
 * level-off key that opens them cannot be had. Without sealed data a lost key loses nothing:
 * the next seal starts a fresh vault without asking (`ensureReady`).
 */
export function keyMissing(): boolean {
  return needsRecovery() && (inventoryHoldsSealed() || signedIn());
}

/** No vault yet, and this computer cannot remember a key: a master secret is the only safe start. */
export function needsProtectionToStart(): boolean {
  return !isInitialised() && useVaultRuntime.getState().keyStoreFailed;
}

// ---- key store and presence -------------------------------------------------------------------

/** Remembers the key where the level allows it; false when the key store could not keep it. */
export async function persistKeyIfAllowed(key: Uint8Array, level: VaultProtectionLevel): Promise<boolean> {
  if (!persistsVaultKey(level)) {
    await keychainClear();
    return true;
  }
  const text = encodeVaultKey(key);
  if ((await keychainGet()) === text) return true;
  try {
    await keychainSet(text);
  } catch (err) {
    useVaultRuntime.setState({ keyStoreFailed: true, keyStoreError: errorText(err) });
    return false;
  }
  // A store that accepts a write and forgets it must not be trusted.
  const ok = (await keychainGet()) === text;
  useVaultRuntime.setState(ok ? { keyStoreFailed: false, keyStoreError: null } : { keyStoreFailed: true, keyStoreError: "The keyring did not keep the vault key." });
  return ok;
}

function errorText(err: unknown): string {
  if (err && typeof err === "object" && "message" in err) return String((err as { message: unknown }).message);
  return String(err);
}

export async function confirmPresence(reason: string): Promise<boolean> {
  try {
    if (!(await presence.available())) return false;
    return (await presence.prompt(reason)) === true;
  } catch {
    return false;
  }
}

/** Whether this computer can ask its owner to authenticate (false when it cannot say). */
export async function presenceAvailable(): Promise<boolean> {
  try {
    return (await presence.available()) === true;
  } catch {
    return false;
  }
}

// ---- inventory access -----------------------------------------------------------------------------

type ServerRecord = SyncedRecord & { secretCiphertext?: string; metadataCiphertext?: string };

const servers = () => useInventoryStore.getState().servers as Record<string, ServerRecord>;

function inventoryHoldsSealed(): boolean {
  return Object.values(servers()).some((s) => !!s.secretCiphertext || !!s.metadataCiphertext);
}

function updateServers(changed: Record<string, ServerRecord>) {
  const ids = Object.keys(changed);
  if (!ids.length) return;
  useInventoryStore.setState((s) => ({
    servers: { ...s.servers, ...changed },
    dirty: { ...s.dirty, servers: [...new Set([...s.dirty.servers, ...ids])] },
  }));
}

function wipeInventorySecrets() {
  const changed: Record<string, ServerRecord> = {};
  const t = now();
  for (const [id, s] of Object.entries(servers())) {
    if (s.deletedAt) continue;
    if (s.secretCiphertext || s.metadataCiphertext) changed[id] = { ...s, secretCiphertext: "", metadataCiphertext: "", updatedAt: t };
  }
  updateServers(changed);
}

/**
 * Re-seals every record of the inventory that opens under `oldKey` with
 * `newKey`, so adopting another vault's key never strands a local secret.
 * Records that do not open under the old key (already sealed for the new
 * vault, say) are left exactly as they are. Answers how many were re-sealed.
 */
export function resealInventory(oldKey: Uint8Array, newKey: Uint8Array): number {
  const changed: Record<string, ServerRecord> = {};
  const t = now();
  for (const [id, s] of Object.entries(servers())) {
    let next: ServerRecord | null = null;
    if (s.secretCiphertext) {
      try {
        const secret = decryptSecret(oldKey, id, s.secretCiphertext);
        next = { ...(next ?? s), secretCiphertext: encryptSecret(newKey, id, secret) };
      } catch {
        /* not sealed under the old key */
      }
    }
    if (s.metadataCiphertext) {
      try {
        const meta = decryptMetadata(oldKey, id, s.metadataCiphertext);
        next = { ...(next ?? s), metadataCiphertext: encryptMetadata(newKey, id, meta) };
      } catch {
        /* not sealed under the old key */
      }
    }
    if (next) changed[id] = { ...next, updatedAt: t };
  }
  updateServers(changed);
  return Object.keys(changed).length;
}

// In flight: the old key, kept only until the vault opens with the new one and reseals with it.
let pendingReseal: Uint8Array | null = null;

// ---- opening --------------------------------------------------------------------------------------

export async function ensureReady(): Promise<boolean> {
  if (isUnlocked()) return true;
  const p = params();
  if (!p) {
    const fresh = createConvenienceVault(vaultConfig.kdfCost);
    // A level-off vault lives on its remembered key; where nothing can
    // remember it, none is made (the gate asks for a master secret instead).
    if (!(await persistKeyIfAllowed(fresh.key, "off"))) return false;
    if (isUnlocked()) return true;
    setParams(complete(fresh.parameters));
    openWith(fresh.key);
    await pushParameters();
    return true;
  }
  const level = normalizeProtectionLevel(p.protectionLevel);
  if (level === "medium" || level === "high") return false;
  if (level === "low" && unlockedGen() !== st().authGeneration) {
    if (!(await confirmPresence("Unlock the Kavrin vault"))) return false;
  }
  const stored = await keychainGet();
  const key = stored ? decodeVaultKey(stored) : null;
  if (isUnlocked()) return true;
  if (key && params() === p && verifyKey(key, p)) {
    openWith(key);
    return true;
  }
  if (level === "low") return false;
  if (!signedIn() && !inventoryHoldsSealed()) {
    await resetVault();
    return isUnlocked();
  }
  return false;
}

export async function enableProtection(secret: string, level: VaultProtectionLevel): Promise<string> {
  await ensureReady();
  const p = params();
  if (!p) {
    const made = await createVault(secret, level, vaultConfig.kdfCost);
    setParams(complete(made.parameters));
    useVaultStore.setState({ pendingWipe: false });
    openWith(made.key);
    await persistKeyIfAllowed(made.key, level);
    await pushParameters();
    return encodeRecoveryKit(made.key);
  }
  const key = keyOf();
  if (!key) throw new Error(LOCKED);
  const wrap = await wrapVaultWithPassword(key, secret, level, p, vaultConfig.kdfCost);
  // A master secret the account password could bypass would be none.
  setParams({ ...p, ...wrap, wrappedVaultKey: "", accountWrapSalt: "", updatedAt: now() });
  useVaultStore.setState({ unlockedAuthGeneration: st().authGeneration });
  await persistKeyIfAllowed(key, level);
  await pushParameters();
  return encodeRecoveryKit(key);
}

export async function disableProtection(accountPassword?: string): Promise<void> {
  const key = keyOf();
  const p = params();
  if (!key || !p) throw new Error("Unlock the vault before turning protection off.");
  if (!(await persistKeyIfAllowed(key, "off"))) throw new Error(NO_KEY_STORE_FOR_OFF);
  let next: VaultParameters = { ...p, ...unwrapVaultProtection(p), updatedAt: now() };
  if (accountPassword) next = { ...next, ...(await wrapVaultWithAccountPassword(key, accountPassword, next)) };
  setParams(next);
  useVaultStore.setState({ unlockedAuthGeneration: st().authGeneration });
  await pushParameters();
}

async function afterUnlock(key: Uint8Array) {
  const p = params();
  openWith(key);
  if (p) await persistKeyIfAllowed(key, normalizeProtectionLevel(p.protectionLevel));
}

export async function unlock(secret: string): Promise<boolean> {
  const p = params();
  if (!p) return false;
  const key = await unlockVault(secret, p);
  if (!key || params() !== p) return false;
  await afterUnlock(key);
  return true;
}

export async function unlockWithAccountPassword(password: string): Promise<boolean> {
  const p = params();
  if (!p) return false;
  const key = await unlockVaultWithAccountPassword(password, p);
  if (!key || params() !== p) return false;
  await afterUnlock(key);
  return true;
}

export function unlockWithRecoveryKit(kit: string): boolean {
  const p = params();
  const key = decodeRecoveryKit(kit);
  if (!p || !key || !verifyKey(key, p)) return false;
  openWith(key);
  void persistKeyIfAllowed(key, normalizeProtectionLevel(p.protectionLevel));
  return true;
}

export async function ensureAccountWrap(accountPassword: string): Promise<void> {
  const key = keyOf();
  const p = params();
  if (!key || !p || !accountPassword || normalizeProtectionLevel(p.protectionLevel) !== "off") return;
  setParams({ ...p, ...(await wrapVaultWithAccountPassword(key, accountPassword, p)), updatedAt: now() });
  await pushParameters();
}

/** The last resort: a new vault; every server keeps its address but loses its stored credentials. */
export async function resetVault(): Promise<void> {
  const fresh = createConvenienceVault(vaultConfig.kdfCost);
  const remembered = await persistKeyIfAllowed(fresh.key, "off");
  wipeInventorySecrets();
  if (!remembered) {
    // Nothing could reopen a level-off vault after a restart: leave none, so
    // the next need of a secret asks for a master secret first.
    runHooks(closeHooks);
    setParams(null);
    useVaultStore.setState({ key: null, pendingWipe: signedIn() });
    return;
  }
  setParams(complete(fresh.parameters));
  useVaultStore.setState({ pendingWipe: true });
  openWith(fresh.key);
  await publishWipe();
}

export function lock(): void {
  runHooks(closeHooks);
  const level = protectionLevel();
  useVaultStore.setState({ key: null, ...(level === "low" ? { unlockedAuthGeneration: -1 } : {}) });
  if (level === "medium" || level === "high") void keychainClear();
}

export async function onAuthSessionStart(accountPassword: string): Promise<void> {
  useVaultStore.setState({ authGeneration: st().authGeneration + 1 });
  await pullParameters();
  if (!params()) {
    const fresh = createConvenienceVault(vaultConfig.kdfCost);
    if (await persistKeyIfAllowed(fresh.key, "off")) {
      setParams(complete(fresh.parameters));
      useVaultStore.setState({ key: fresh.key, unlockedAuthGeneration: st().authGeneration });
    }
  }
  const p = params();
  if (!p) return;
  const key = keyOf();
  if (key && !verifyKey(key, p)) useVaultStore.setState({ key: null });
  const level = protectionLevel();
  if (level === "off" && !isUnlocked()) {
    const stored = await keychainGet();
    const k = stored ? decodeVaultKey(stored) : null;
    if (k && verifyKey(k, p)) useVaultStore.setState({ key: k, unlockedAuthGeneration: st().authGeneration });
  }
  if (level === "low" && !isUnlocked()) await ensureReady();
  if (level === "off" && !isUnlocked()) {
    const k = await unlockVaultWithAccountPassword(accountPassword, p).catch(() => null);
    if (k) {
      useVaultStore.setState({ key: k, unlockedAuthGeneration: st().authGeneration });
      await persistKeyIfAllowed(k, "off");
    }
  }
  const open = keyOf();
  if (open) {
    await ensureAccountWrap(accountPassword);
    openWith(open);
  }
}

export async function onAuthSessionEnd(): Promise<void> {
  runHooks(closeHooks);
  const level = protectionLevel();
  useVaultStore.setState({ key: null, ...(level === "low" ? { unlockedAuthGeneration: -1 } : {}) });
  if (level === "medium" || level === "high") await keychainClear();
  await ensureReady();
}

export function forgetAccount(): void {
  runHooks(closeHooks);
  void keychainClear();
  pendingReseal = null;
  useVaultStore.setState({ parameters: null, key: null, unlockedAuthGeneration: -1, pendingWipe: false });
}

// ---- sealing with the key in memory -------------------------------------------------------------------

function requireKey(): Uint8Array {
  const key = keyOf();
  if (!key) throw new Error(LOCKED);
  return key;
}
export const encrypt = (recordId: string, secret: ServerSecret) => encryptSecret(requireKey(), recordId, secret);
export const decrypt = (recordId: string, sealed: string) => decryptSecret(requireKey(), recordId, sealed);
export const encryptServerMetadata = (recordId: string, m: ServerMetadata) => encryptMetadata(requireKey(), recordId, m);
export const decryptServerMetadata = (recordId: string, sealed: string) => decryptMetadata(requireKey(), recordId, sealed);

// ---- the cloud copy of the parameters -----------------------------------------------------------------

/** The cloud's answer for this account's vault; null for "no vault yet" (404). Wired by the account flow. */
export const cloudVault: {
  fetch: (() => Promise<VaultParameters | null>) | null;
  put: ((p: VaultParameters) => Promise<void>) | null;
  rotate: ((p: VaultParameters) => Promise<void>) | null;
} = { fetch: null, put: null, rotate: null };

export async function pushParameters(): Promise<void> {
  const p = params();
  if (!p || !signedIn() || !cloudVault.put) return;
  await cloudVault.put({ ...p, protectionLevel: normalizeProtectionLevel(p.protectionLevel) });
}

async function publishWipe(): Promise<boolean> {
  const p = params();
  if (!p || !signedIn() || !cloudVault.rotate) return false;
  try {
    await cloudVault.rotate({ ...p, protectionLevel: "off" });
    useVaultStore.setState({ pendingWipe: false });
    return true;
  } catch {
    return false; // the next pull retries
  }
}

export async function pullParameters(): Promise<void> {
  if (!signedIn() || !cloudVault.fetch) return;
  const cloud = await cloudVault.fetch();
  if (cloud) await applyPulledParameters(cloud);
}

const sameVault = (a: VaultParametersDraft, b: VaultParametersDraft) => a.kdfSalt === b.kdfSalt && a.verifier === b.verifier;
const wrapField = (cloud: Partial<VaultParameters>, local: VaultParameters, f: "passwordWrappedKey" | "wrappedVaultKey" | "accountWrapSalt") =>
  typeof cloud[f] === "string" ? (cloud[f] as string) : (local[f] ?? "");

/**
 * Takes a parameter record pulled from the cloud. The record's key derivation
 * is checked before anything changes. When it describes another vault and
 * this device holds secrets sealed under its own key, those are re-sealed
 * under the adopted key as soon as it is open; a closed local vault whose key
 * cannot be had is not given up (the pull fails and is retried after unlock).
 */
export async function applyPulledParameters(cloudIn: VaultParameters): Promise<void> {
  checkKdfParameters(cloudIn);
  const cloud: VaultParameters = {
    ...cloudIn,
    protectionLevel: normalizeProtectionLevel(cloudIn.protectionLevel),
    passwordWrappedKey: cloudIn.passwordWrappedKey ?? "",
    wrappedVaultKey: cloudIn.wrappedVaultKey ?? "",
    accountWrapSalt: cloudIn.accountWrapSalt ?? "",
  };
  const localP = params();
  if (localP && sameVault(localP, cloud)) {
    setParams({
      ...localP,
      ...cloud,
      passwordWrappedKey: wrapField(cloudIn, localP, "passwordWrappedKey"),
      wrappedVaultKey: wrapField(cloudIn, localP, "wrappedVaultKey"),
      accountWrapSalt: wrapField(cloudIn, localP, "accountWrapSalt"),
    });
    await adoptKey();
    return;
  }
  if (localP && st().pendingWipe) {
    await publishWipe();
    return;
  }
  let oldKey: Uint8Array | null = keyOf();
  if (!oldKey && localP) {
    const stored = await keychainGet();
    const k = stored ? decodeVaultKey(stored) : null;
    if (k && verifyKey(k, localP)) oldKey = k;
  }
  if (!oldKey && localP && inventoryHoldsSealed()) {
    throw new Error("Unlock the vault first: saved credentials on this device are sealed under its current key.");
  }
  if (keyOf()) runHooks(closeHooks);
  setParams(cloud);
  useVaultStore.setState({ key: null, pendingWipe: false });
  pendingReseal = oldKey && inventoryHoldsSealed() ? oldKey : null;
  await adoptKey();
}

async function adoptKey(): Promise<void> {
  const p = params();
  const key = keyOf();
  if (key && p && !verifyKey(key, p)) useVaultStore.setState({ key: null });
  const kept = keyOf();
  if (kept && p) await persistKeyIfAllowed(kept, normalizeProtectionLevel(p.protectionLevel));
  else await ensureReady();
}

// ---- key files --------------------------------------------------------------------------------------------

export async function embedIdentityKey(secret: ServerSecret): Promise<ServerSecret> {
  try {
    const path = secret.identityPath?.trim();
    if (!path || secret.privateKey?.trim()) return secret;
    const { text } = await local.readText(path);
    return typeof text === "string" && text.trim() ? { ...secret, privateKey: text } : secret;
  } catch {
    return secret;
  }
}

// In flight: one backfill at a time.
let backfilling = false;

export async function backfillIdentityKeys(): Promise<void> {
  if (backfilling || !isUnlocked()) return;
  backfilling = true;
  try {
    for (const [id, s] of Object.entries(servers())) {
      if (s.deletedAt || !s.secretCiphertext) continue;
      const key = keyOf();
      if (!key) return;
      let secret: ServerSecret;
      try {
        secret = decryptSecret(key, id, s.secretCiphertext);
      } catch {
        continue;
      }
      const embedded = await embedIdentityKey(secret);
      if (embedded.privateKey && embedded.privateKey !== secret.privateKey && keyOf() === key) {
        const current = servers()[id];
        if (current) updateServers({ [id]: { ...current, secretCiphertext: encryptSecret(key, id, embedded), updatedAt: now() } });
      }
    }
  } finally {
    backfilling = false;
  }
}

onVaultOpened(backfillIdentityKeys);

// ---- start-up --------------------------------------------------------------------------------------------

export async function bootstrapVault(): Promise<void> {
  await Promise.all([whenHydrated(useVaultStore), whenHydrated(useAuthStore), whenHydrated(useInventoryStore)]);
  if (isUnlocked() || !isInitialised()) return;
  await ensureReady();
}

/** For tests: forget what this module keeps in memory beside the store. */
export function resetVaultRuntimeForTests(): void {
  pendingReseal = null;
  backfilling = false;
  useVaultRuntime.setState({ keyStoreFailed: false, keyStoreError: null });
}
