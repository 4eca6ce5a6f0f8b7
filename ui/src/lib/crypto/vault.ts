// The vault's cryptography: keys, the one sealed-record format, Argon2id
// derivations and wraps, the recovery kit, and the X25519 sealed box that
// workspace sharing rests on. Stateless; the vault store owns the keys.
//
// Only the audited @noble/@scure primitives are used (never WebCrypto), so the
// same bytes come out in the window, in Node and on every other device.

import { gcm } from "@noble/ciphers/aes.js";
import { randomBytes as nobleRandomBytes } from "@noble/ciphers/utils.js";
import { x25519 } from "@noble/curves/ed25519.js";
import { hkdf } from "@noble/hashes/hkdf.js";
import { sha256 } from "@noble/hashes/sha2.js";
import { entropyToMnemonic, mnemonicToEntropy, validateMnemonic } from "@scure/bip39";
import { wordlist as english } from "@scure/bip39/wordlists/english.js";
import { fromBase64, toBase64 } from "@/lib/base64";
import { deriveArgon2id } from "./argon2";
import { x25519PublicKey } from "./x25519";

// ---- labels -----------------------------------------------------------------
// Fixed for every installation: wraps and sealed records travel between devices.

export const VERIFIER_TEXT = "kavrin.vault.v1"; // 15 bytes
export const PASSWORD_WRAP_LABEL = "kavrin.password.wrap.v1"; // 23 bytes
export const ACCOUNT_WRAP_LABEL = "kavrin.account.wrap.v1"; // 22 bytes
export const IDENTITY_LABEL = "kavrin.identity.v1"; // 18 bytes
export const SEALED_BOX_LABEL = "kavrin.sealed.box.v1"; // 20 bytes

const utf8 = new TextEncoder();
const utf8Decoder = new TextDecoder("utf-8", { fatal: true });
const bytes = (text: string) => utf8.encode(text);

const NONCE_LEN = 12;
const TAG_LEN = 16;
const KEY_LEN = 32;
const SALT_LEN = 16;

// ---- records ----------------------------------------------------------------

export type VaultProtectionLevel = "off" | "low" | "medium" | "high";

export interface VaultParametersDraft {
  kdf: string;
  kdfSalt: string;
  kdfMemoryKib: number;
  kdfIterations: number;
  kdfParallelism: number;
  verifier: string;
  protectionLevel: VaultProtectionLevel;
  passwordWrappedKey: string;
  wrappedVaultKey: string;
  accountWrapSalt: string;
}

export interface VaultParameters extends VaultParametersDraft {
  keyVersion: number;
  createdAt: string;
  updatedAt: string;
}

/** The credentials of one server; every field optional. */
export interface ServerSecret {
  password?: string;
  privateKey?: string;
  passphrase?: string;
  identityPath?: string;
  sudoPassword?: string;
}

/** The descriptive fields of a server that paranoid mode seals. */
export interface ServerMetadata {
  label: string;
  host: string;
  port: number;
  username: string;
  tags: string[];
  color: string;
  notes: string;
  startPath: string;
  options: Record<string, unknown>;
}

export interface KdfCost {
  kdfMemoryKib: number;
  kdfIterations: number;
  kdfParallelism: number;
}

export const DEFAULT_KDF: { kdf: "argon2id" } & KdfCost = {
  kdf: "argon2id",
  kdfMemoryKib: 65536,
  kdfIterations: 3,
  kdfParallelism: 1,
};

// ---- errors -----------------------------------------------------------------

export const CRYPTO_AUTH_MESSAGE =
  "Could not unlock a shared-workspace key. If the vault was reset, the owner needs to re-share the folder.";

export class CryptoAuthError extends Error {
  constructor(cause?: unknown) {
    super(CRYPTO_AUTH_MESSAGE, { cause });
    this.name = "CryptoAuthError";
  }
}

export function isCryptoAuthError(err: unknown): boolean {
  if (err instanceof CryptoAuthError) return true;
  const message = err instanceof Error ? err.message : typeof err === "string" ? err : "";
  return /ghash|aes[/-]gcm|ciphertext is too short|sealed box is too short/i.test(message);
}

/** A stored or downloaded vault record whose key derivation is unsafe to run or too weak to trust. */
export class KdfParametersError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "KdfParametersError";
  }
}

// Bounds on the cost parameters of any record read back: a damaged or hostile
// record must neither stall the window (memory, passes) nor make the wrap
// trivially cheap to brute-force. The defaults sit well inside them.
export const KDF_BOUNDS = {
  memoryKib: { min: 8192, max: 262144 },
  iterations: { min: 1, max: 10 },
  parallelism: { min: 1, max: 4 },
  /** memory × passes, in KiB: four times the default work at most. */
  maxWork: 4 * 65536 * 3,
} as const;

const inRange = (v: unknown, r: { min: number; max: number }): v is number =>
  typeof v === "number" && Number.isInteger(v) && v >= r.min && v <= r.max;

/** Throws `KdfParametersError` unless the record's key derivation is within the bounds. */
export function checkKdfParameters(p: Pick<VaultParametersDraft, "kdf" | "kdfSalt"> & KdfCost): void {
  const what = `memory ${String(p.kdfMemoryKib)} KiB, ${String(p.kdfIterations)} passes, ${String(p.kdfParallelism)} lanes`;
  if (p.kdf !== "argon2id") throw new KdfParametersError(`The vault uses an unknown key derivation ("${String(p.kdf)}"); refusing to open it.`);
  if (
    !inRange(p.kdfMemoryKib, KDF_BOUNDS.memoryKib) ||
    !inRange(p.kdfIterations, KDF_BOUNDS.iterations) ||
    !inRange(p.kdfParallelism, KDF_BOUNDS.parallelism) ||
    p.kdfMemoryKib * p.kdfIterations > KDF_BOUNDS.maxWork ||
    p.kdfMemoryKib < 8 * p.kdfParallelism
  ) {
    throw new KdfParametersError(
      `The vault's key-derivation settings are outside the safe range (${what}); refusing to use them. ` +
        `Allowed: ${KDF_BOUNDS.memoryKib.min}–${KDF_BOUNDS.memoryKib.max} KiB, ${KDF_BOUNDS.iterations.min}–${KDF_BOUNDS.iterations.max} passes, ` +
        `${KDF_BOUNDS.parallelism.min}–${KDF_BOUNDS.parallelism.max} lanes.`,
    );
  }
  let salt: Uint8Array;
  try {
    salt = fromBase64(p.kdfSalt);
  } catch {
    throw new KdfParametersError("The vault's key-derivation salt is not Base64 text; refusing to use it.");
  }
  if (salt.length !== SALT_LEN) throw new KdfParametersError(`The vault's key-derivation salt has ${salt.length} bytes instead of ${SALT_LEN}; refusing to use it.`);
}

// ---- primitives ---------------------------------------------------------------

export function randomBytes(length: number): Uint8Array {
  return nobleRandomBytes(length);
}

export function randomWorkspaceKey(): Uint8Array {
  return randomBytes(KEY_LEN);
}

function seal(key: Uint8Array, plaintext: Uint8Array, aad?: Uint8Array): string {
  const nonce = randomBytes(NONCE_LEN);
  const sealed = gcm(key, nonce, aad).encrypt(plaintext);
  const out = new Uint8Array(NONCE_LEN + sealed.length);
  out.set(nonce, 0);
  out.set(sealed, NONCE_LEN);
  return toBase64(out);
}

function openBytes(key: Uint8Array, data: Uint8Array, aad?: Uint8Array): Uint8Array {
  if (data.length <= NONCE_LEN) throw new Error("Ciphertext is too short to contain a nonce.");
  const nonce = data.subarray(0, NONCE_LEN);
  const body = data.subarray(NONCE_LEN);
  // Anything shorter than a tag cannot be authentic: altered or truncated data.
  if (body.length < TAG_LEN) throw new CryptoAuthError(new Error("aes-gcm: ciphertext shorter than the tag"));
  try {
    return gcm(key, nonce, aad).decrypt(body);
  } catch (err) {
    // The cipher's only failure on well-formed input is a tag mismatch.
    throw new CryptoAuthError(err);
  }
}

function open(key: Uint8Array, text: string, aad?: Uint8Array): Uint8Array {
  return openBytes(key, fromBase64(text), aad);
}

async function deriveKey(secret: string, saltB64: string, cost: KdfCost): Promise<Uint8Array> {
  return deriveArgon2id(bytes(secret), fromBase64(saltB64), {
    m: cost.kdfMemoryKib,
    t: cost.kdfIterations,
    p: cost.kdfParallelism,
    dkLen: KEY_LEN,
  });
}

const newSalt = () => toBase64(randomBytes(SALT_LEN));
const makeVerifier = (key: Uint8Array) => seal(key, bytes(VERIFIER_TEXT));

function equalBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let d = 0;
  for (let i = 0; i < a.length; i++) d |= a[i] ^ b[i];
  return d === 0;
}

// ---- vault creation and wraps ---------------------------------------------------

export function createConvenienceVault(cost: KdfCost = DEFAULT_KDF): { parameters: VaultParametersDraft; key: Uint8Array } {
  const key = randomBytes(KEY_LEN);
  return {
    key,
    parameters: {
      kdf: "argon2id",
      kdfSalt: newSalt(),
      kdfMemoryKib: cost.kdfMemoryKib,
      kdfIterations: cost.kdfIterations,
      kdfParallelism: cost.kdfParallelism,
      verifier: makeVerifier(key),
      protectionLevel: "off",
      passwordWrappedKey: "",
      wrappedVaultKey: "",
      accountWrapSalt: "",
    },
  };
}

export async function createVault(
  secret: string,
  level: VaultProtectionLevel = "high",
  cost: KdfCost = DEFAULT_KDF,
): Promise<{ parameters: VaultParametersDraft; key: Uint8Array }> {
  const key = randomBytes(KEY_LEN);
  const parameters = await wrapVaultWithPassword(key, secret, level, undefined, cost);
  return { key, parameters };
}

export async function wrapVaultWithPassword(
  key: Uint8Array,
  secret: string,
  level: VaultProtectionLevel,
  previous?: VaultParametersDraft,
  cost: KdfCost = DEFAULT_KDF,
): Promise<VaultParametersDraft> {
  const kdfSalt = newSalt();
  const wrapKey = await deriveKey(secret, kdfSalt, cost);
  return {
    kdf: "argon2id",
    kdfSalt,
    kdfMemoryKib: cost.kdfMemoryKib,
    kdfIterations: cost.kdfIterations,
    kdfParallelism: cost.kdfParallelism,
    verifier: previous ? previous.verifier : makeVerifier(key),
    protectionLevel: level,
    passwordWrappedKey: seal(wrapKey, key, bytes(PASSWORD_WRAP_LABEL)),
    wrappedVaultKey: previous?.wrappedVaultKey ?? "",
    accountWrapSalt: previous?.accountWrapSalt ?? "",
  };
}

export function unwrapVaultProtection(previous: VaultParametersDraft): VaultParametersDraft {
  return {
    kdf: previous.kdf,
    kdfSalt: previous.kdfSalt,
    kdfMemoryKib: previous.kdfMemoryKib,
    kdfIterations: previous.kdfIterations,
    kdfParallelism: previous.kdfParallelism,
    verifier: previous.verifier,
    protectionLevel: "off",
    passwordWrappedKey: "",
    wrappedVaultKey: previous.wrappedVaultKey ?? "",
    accountWrapSalt: previous.accountWrapSalt ?? "",
  };
}

export async function wrapVaultWithAccountPassword(
  key: Uint8Array,
  accountPassword: string,
  parameters: KdfCost & Pick<VaultParametersDraft, "kdf" | "kdfSalt">,
): Promise<{ accountWrapSalt: string; wrappedVaultKey: string }> {
  checkKdfParameters(parameters);
  const accountWrapSalt = newSalt();
  const wrapKey = await deriveKey(accountPassword, accountWrapSalt, parameters);
  return { accountWrapSalt, wrappedVaultKey: seal(wrapKey, key, bytes(ACCOUNT_WRAP_LABEL)) };
}

// ---- unlocking and checking -------------------------------------------------------

/**
 * The vault key for a master secret, or null when it does not open the vault.
 * Parameters outside the KDF bounds are refused with `KdfParametersError`
 * before anything is derived; every other failure reads as a wrong secret.
 */
export async function unlockVault(secret: string, parameters: VaultParametersDraft): Promise<Uint8Array | null> {
  checkKdfParameters(parameters);
  try {
    const derived = await deriveKey(secret, parameters.kdfSalt, parameters);
    if (parameters.passwordWrappedKey) {
      const key = openBytes(derived, fromBase64(parameters.passwordWrappedKey), bytes(PASSWORD_WRAP_LABEL));
      return key.length === KEY_LEN && verifyKey(key, parameters) ? key : null;
    }
    // Older derived vaults: the master-secret key is the vault key itself.
    const text = open(derived, parameters.verifier);
    return equalBytes(text, bytes(VERIFIER_TEXT)) ? derived : null;
  } catch {
    return null;
  }
}

export async function unlockVaultWithAccountPassword(password: string, parameters: VaultParametersDraft): Promise<Uint8Array | null> {
  if (!parameters.wrappedVaultKey || !parameters.accountWrapSalt) return null;
  checkKdfParameters(parameters);
  try {
    const derived = await deriveKey(password, parameters.accountWrapSalt, parameters);
    const key = openBytes(derived, fromBase64(parameters.wrappedVaultKey), bytes(ACCOUNT_WRAP_LABEL));
    return key.length === KEY_LEN && verifyKey(key, parameters) ? key : null;
  } catch {
    return null;
  }
}

export function verifyKey(key: Uint8Array, parameters: Pick<VaultParametersDraft, "verifier">): boolean {
  try {
    return key.length === KEY_LEN && equalBytes(open(key, parameters.verifier), bytes(VERIFIER_TEXT));
  } catch {
    return false;
  }
}

export function encodeVaultKey(key: Uint8Array): string {
  return toBase64(key);
}

export function decodeVaultKey(text: string): Uint8Array | null {
  try {
    const key = fromBase64(text.trim());
    return key.length === KEY_LEN ? key : null;
  } catch {
    return null;
  }
}

// ---- recovery kit -------------------------------------------------------------------

export function encodeRecoveryKit(key: Uint8Array): string {
  if (key.length !== KEY_LEN) throw new Error("Recovery kit requires a 32-byte vault key.");
  return entropyToMnemonic(key, english);
}

export function decodeRecoveryKit(typed: string): Uint8Array | null {
  const normalized = typed.trim().replace(/\s+/g, " ");
  const words = normalized === "" ? [] : normalized.split(" ");
  if (words.length >= 12) {
    const mnemonic = words.join(" ").toLowerCase();
    if (!validateMnemonic(mnemonic, english)) return null;
    try {
      return mnemonicToEntropy(mnemonic, english);
    } catch {
      return null;
    }
  }
  // Kits of the older form: hexadecimal digits in dashed groups.
  const hex = typed.replace(/[^0-9a-fA-F]/g, "");
  if (hex.length !== 64) return null;
  const out = new Uint8Array(32);
  for (let i = 0; i < 32; i++) out[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  return out;
}

// ---- sealed records ------------------------------------------------------------------

const EMPTY_SECRET: ServerSecret = {};

export function encryptJson(key: Uint8Array, recordId: string, value: unknown): string {
  return seal(key, bytes(JSON.stringify(value)), bytes(recordId));
}

export function decryptJson<T = unknown>(key: Uint8Array, recordId: string, sealed: string): T {
  if (!sealed) throw new Error("Ciphertext is empty.");
  return JSON.parse(utf8Decoder.decode(open(key, sealed, bytes(recordId)))) as T;
}

export function encryptSecret(key: Uint8Array, recordId: string, secret: ServerSecret): string {
  return encryptJson(key, recordId, secret);
}

export function decryptSecret(key: Uint8Array, recordId: string, sealed: string): ServerSecret {
  if (!sealed) return { ...EMPTY_SECRET };
  return decryptJson<ServerSecret>(key, recordId, sealed);
}

export function encryptMetadata(key: Uint8Array, recordId: string, metadata: ServerMetadata): string {
  return encryptJson(key, recordId, metadata);
}

export function decryptMetadata(key: Uint8Array, recordId: string, sealed: string): ServerMetadata {
  return decryptJson<ServerMetadata>(key, recordId, sealed);
}

// ---- identity and sealed boxes ----------------------------------------------------------

export async function generateIdentityKeyPair(): Promise<{ publicKey: string; privateKey: Uint8Array }> {
  const privateKey = x25519.utils.randomSecretKey();
  return { privateKey, publicKey: toBase64(await x25519PublicKey(privateKey)) };
}

export async function identityPublicKeysMatch(privateKey: Uint8Array, publicKey: string): Promise<boolean> {
  try {
    return toBase64(await x25519PublicKey(privateKey)) === publicKey;
  } catch {
    return false;
  }
}

export function encryptIdentityPrivateKey(vaultKey: Uint8Array, privateKey: Uint8Array): string {
  return seal(vaultKey, privateKey, bytes(IDENTITY_LABEL));
}

export function decryptIdentityPrivateKey(vaultKey: Uint8Array, sealed: string): Uint8Array {
  return open(vaultKey, sealed, bytes(IDENTITY_LABEL));
}

const boxKey = (shared: Uint8Array) => hkdf(sha256, shared, undefined, bytes(SEALED_BOX_LABEL), KEY_LEN);

export function sealBox(recipientPublicKey: string, plaintext: Uint8Array): string {
  const recipient = fromBase64(recipientPublicKey);
  const ephemeral = x25519.utils.randomSecretKey();
  const ephemeralPublic = x25519.getPublicKey(ephemeral);
  const record = fromBase64(seal(boxKey(x25519.getSharedSecret(ephemeral, recipient)), plaintext));
  const out = new Uint8Array(ephemeralPublic.length + record.length);
  out.set(ephemeralPublic, 0);
  out.set(record, ephemeralPublic.length);
  return toBase64(out);
}

export function openBox(recipientPrivateKey: Uint8Array, box: string): Uint8Array {
  const data = fromBase64(box);
  if (data.length <= 32 + NONCE_LEN) throw new Error("Sealed box is too short.");
  const shared = x25519.getSharedSecret(recipientPrivateKey, data.subarray(0, 32));
  return openBytes(boxKey(shared), data.subarray(32));
}
