// The signed-in account as stored under kavrin.auth. The tokens never reach that file: they live in
// the system keyring (an item of their own), are read back at start before the store counts as
// loaded, and every change of them is written through. Without a keyring they stay in memory only.

import { create } from "zustand";
import { api, type Tokens } from "@/lib/api";
import type * as TokenStore from "@/lib/authTokens";
import { persistHandle, persistStore } from "@/stores/persist";

export interface AuthPersisted {
  user: Record<string, unknown> | null;
  deviceId: string | null;
}

export interface AuthState extends AuthPersisted {
  tokens: Tokens | null;
  /** The stored sign-in (file and keyring) has been read. */
  loaded: boolean;
  /** False when the keyring refused the tokens: the session then ends with the application. */
  tokensKept: boolean;
}

export const useAuthStore = create<AuthState>()(() => ({
  user: null,
  deviceId: null,
  tokens: null,
  loaded: false,
  tokensKept: true,
}));
persistStore<AuthState, AuthPersisted>(useAuthStore, {
  name: "kavrin.auth",
  version: 0,
  partialize: (s) => ({ user: s.user, deviceId: s.deviceId }),
});

// The client sends what the store holds; the client's own changes (refresh, expiry) come back here.
useAuthStore.subscribe((s, prev) => {
  if (s.tokens !== prev.tokens) api.setTokens(s.tokens);
  if (s.deviceId !== prev.deviceId) api.setDeviceId(s.deviceId);
});
api.onTokens = (tokens) => useAuthStore.setState({ tokens });

// Loaded on first use rather than with this module: modules that stand in for the core's commands in
// tests import this store, and a static import of the command layer here would wait on them.
let tokenStore: Promise<typeof TokenStore> | null = null;
const tokens = () => (tokenStore ??= import("@/lib/authTokens"));

let writes: Promise<unknown> = Promise.resolve();
function writeThrough(next: Tokens | null): void {
  writes = writes.then(async () => {
    const t = await tokens();
    if (next) useAuthStore.setState({ tokensKept: await t.authTokensSet(next) });
    else await t.authTokensClear();
  });
}

/** Resolves once every token change so far has reached the keyring. */
export const flushAuthTokens = (): Promise<unknown> => writes;

async function loadTokens(): Promise<void> {
  const stored = await (await tokens()).authTokensGet();
  // A sign-in that happened while the keyring was read wins over what it held.
  if (stored && !useAuthStore.getState().tokens) useAuthStore.setState({ tokens: stored });
  api.setTokens(useAuthStore.getState().tokens);
  useAuthStore.subscribe((s, prev) => {
    if (s.tokens !== prev.tokens) writeThrough(s.tokens);
  });
}

/** Resolves once the stored sign-in has been read (never fails). */
export const authLoaded: Promise<void> = Promise.all([
  persistHandle(useAuthStore).settled,
  loadTokens().catch(() => {}),
]).then(() => {
  api.setDeviceId(useAuthStore.getState().deviceId);
  useAuthStore.setState({ loaded: true });
});

export const isSignedIn = (): boolean => !!useAuthStore.getState().tokens;
