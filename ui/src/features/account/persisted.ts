// The signed-in account as stored under kavrin.auth.

import { create } from "zustand";
import { persistStore } from "@/stores/persist";

export interface AuthPersisted {
  user: Record<string, unknown> | null;
  deviceId: string | null;
}

/** Sign-in tokens live in the system keychain, never in this store's file. */
export const useAuthStore = create<AuthPersisted & { tokens: null | { access: string; refresh: string } }>()(() => ({
  user: null,
  deviceId: null,
  tokens: null,
}));
persistStore<AuthPersisted & { tokens: unknown }, AuthPersisted>(useAuthStore, {
  name: "kavrin.auth",
  version: 0,
  partialize: (s) => ({ user: s.user, deviceId: s.deviceId }),
});
