// The one door from the inventory and the connection flow to the vault. The
// vault's own interface plugs in here with `provideVault`; until it does, the
// vault counts as locked and unable to unlock, so nothing stored can be read
// and nothing new is sealed: connecting asks for credentials each time.

import type { ServerSecret } from "./types";

export type ProtectionLevel = "off" | "low" | "medium" | "high";

export interface VaultAccess {
  isUnlocked(): boolean;
  /** True when the vault is or becomes unlocked (it may show the unlock dialog). */
  ensureUnlocked(): Promise<boolean>;
  protectionLevel(): ProtectionLevel;
  /** Seals a secret with the record id as additional data. */
  encrypt(recordId: string, secret: ServerSecret): Promise<string>;
  decrypt(recordId: string, sealed: string): Promise<ServerSecret>;
}

export const VAULT_UNAVAILABLE = "The vault is not available in this build.";

const unavailable: VaultAccess = {
  isUnlocked: () => false,
  ensureUnlocked: async () => false,
  protectionLevel: () => "off",
  encrypt: () => Promise.reject(new Error(VAULT_UNAVAILABLE)),
  decrypt: () => Promise.reject(new Error(VAULT_UNAVAILABLE)),
};

let current: VaultAccess = unavailable;

export function provideVault(access: VaultAccess | null): void {
  current = access ?? unavailable;
}

export const vault: VaultAccess = {
  isUnlocked: () => current.isUnlocked(),
  ensureUnlocked: () => current.ensureUnlocked(),
  protectionLevel: () => current.protectionLevel(),
  encrypt: (id, s) => current.encrypt(id, s),
  decrypt: (id, t) => current.decrypt(id, t),
};

export function isEmptySecret(s: ServerSecret | null | undefined): boolean {
  return !s || !(s.password || s.privateKey || s.identityPath || s.passphrase || s.sudoPassword);
}
