// The vault's stored parameters (kavrin.vault); the key itself stays in memory.

import { create } from "zustand";
import { persistStore } from "@/stores/persist";

export interface VaultPersisted {
  parameters: Record<string, unknown> | null;
  authGeneration: number;
  unlockedAuthGeneration: number | null;
  pendingWipe: boolean;
}

export interface VaultState extends VaultPersisted {
  /** The vault key; held in memory only and never written anywhere. */
  key: Uint8Array | null;
}

export const useVaultStore = create<VaultState>()(() => ({
  parameters: null,
  authGeneration: 0,
  unlockedAuthGeneration: null,
  pendingWipe: false,
  key: null,
}));
persistStore<VaultState, VaultPersisted>(useVaultStore, {
  name: "kavrin.vault",
  version: 0,
  partialize: (s) => ({
    parameters: s.parameters,
    authGeneration: s.authGeneration,
    unlockedAuthGeneration: s.unlockedAuthGeneration,
    pendingWipe: s.pendingWipe,
  }),
});
