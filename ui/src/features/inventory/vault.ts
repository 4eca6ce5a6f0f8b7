// The one door from the inventory and the connection flow to the vault.
// Tests that are not about sealing swap in a stand-in with `provideVault`.

import * as realVault from "@/features/vault/store";
import { ensureVaultUnlocked } from "@/features/vault/gate";
import type { ServerSecret } from "./types";

export type ProtectionLevel = "off" | "low" | "medium" | "high";

export interface VaultAccess {
  isUnlocked(): boolean;
  /** True when the vault is or becomes unlocked (it may show the unlock dialog). */
  ensureUnlocked(): Promise<boolean>;
  protectionLevel(): ProtectionLevel;
  /** Sealed credentials exist but the key that opens them is not to be had (only a recovery helps). */
  keyMissing(): boolean;
  /** Seals a secret with the record id as additional data. */
  encrypt(recordId: string, secret: ServerSecret): Promise<string>;
  decrypt(recordId: string, sealed: string): Promise<ServerSecret>;
}

const appVault: VaultAccess = {
  isUnlocked: () => realVault.isUnlocked(),
  ensureUnlocked: () => ensureVaultUnlocked(),
  protectionLevel: () => realVault.protectionLevel(),
  keyMissing: () => realVault.keyMissing(),
  encrypt: async (id, s) => realVault.encrypt(id, s),
  decrypt: async (id, t) => realVault.decrypt(id, t),
};

// The vault the inventory seals with; tests put their own in its place.
let current: VaultAccess = appVault;

export function provideVault(access: VaultAccess | null): void {
  current = access ?? appVault;
}

export const vault: VaultAccess = {
  isUnlocked: () => current.isUnlocked(),
  ensureUnlocked: () => current.ensureUnlocked(),
  protectionLevel: () => current.protectionLevel(),
  keyMissing: () => current.keyMissing(),
  encrypt: (id, s) => current.encrypt(id, s),
  decrypt: (id, t) => current.decrypt(id, t),
};

export function isEmptySecret(s: ServerSecret | null | undefined): boolean {
  return !s || !(s.password || s.privateKey || s.identityPath || s.passphrase || s.sudoPassword);
}
