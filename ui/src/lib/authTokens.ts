// The cloud sign-in's tokens, over the core's keyring commands (an item of their own beside the vault
// key). In a plain browser, or when the keyring cannot keep them, they live in the page's memory only:
// the session then ends with the application, and nothing reaches the settings file.

import { call } from "./ipc";
import { hasBridge } from "./shell";

export interface StoredTokens {
  access: string;
  refresh: string;
}

let memory: StoredTokens | null = null;

function parse(v: unknown): StoredTokens | null {
  if (typeof v !== "string" || v === "") return null;
  try {
    const t = JSON.parse(v) as Partial<StoredTokens>;
    return typeof t.access === "string" && typeof t.refresh === "string" ? { access: t.access, refresh: t.refresh } : null;
  } catch {
    return null;
  }
}

/** The stored tokens, or null when none are stored or the call fails. */
export async function authTokensGet(): Promise<StoredTokens | null> {
  if (!hasBridge()) return memory;
  try {
    return parse(await call<unknown>("auth_tokens_get"));
  } catch {
    return memory;
  }
}

/** Stores the tokens; answers false when the keyring refused them (they are then kept in memory). */
export async function authTokensSet(tokens: StoredTokens): Promise<boolean> {
  memory = tokens;
  if (!hasBridge()) return false;
  try {
    await call("auth_tokens_set", { value: JSON.stringify(tokens) });
    return true;
  } catch {
    return false;
  }
}

/** Deletes the stored tokens; a failure is ignored. */
export async function authTokensClear(): Promise<void> {
  memory = null;
  if (!hasBridge()) return;
  try {
    await call("auth_tokens_clear");
  } catch {
    /* nothing stored, or already gone */
  }
}
