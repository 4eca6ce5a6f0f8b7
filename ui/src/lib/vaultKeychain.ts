// The vault's key store, over the core's keychain commands. In a plain browser there is no keychain; the key then lives in
// memory for the page's life only, so nothing secret reaches local storage.

import { call } from "./ipc";
import { hasBridge } from "./shell";

// Where the key is kept when there is no keychain: the page's memory only.
let memoryKey: string | null = null;

/** The stored vault key, or null when none is stored or the call fails. */
export async function keychainGet(): Promise<string | null> {
  if (!hasBridge()) return memoryKey;
  try {
    const v = await call<unknown>("vault_keychain_get");
    return typeof v === "string" && v !== "" ? v : null;
  } catch {
    return null;
  }
}

/** Stores the vault key; a failure reaches the caller. */
export async function keychainSet(value: string): Promise<void> {
  if (!hasBridge()) {
    memoryKey = value;
    return;
  }
  await call("vault_keychain_set", { value });
}

/** Deletes the stored key; a failure is ignored. */
export async function keychainClear(): Promise<void> {
  if (!hasBridge()) {
    memoryKey = null;
    return;
  }
  try {
    await call("vault_keychain_clear");
  } catch {
    /* nothing stored, or already gone */
  }
}
