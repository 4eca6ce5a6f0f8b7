// A vault stand-in for tests that are not about sealing: always open, and a sealed secret is its
// JSON with the record id, so a test can read back what was sealed for which record.
import type { VaultAccess } from "@/features/inventory/vault";

export const plainVault: VaultAccess = {
  isUnlocked: () => true,
  ensureUnlocked: async () => true,
  protectionLevel: () => "low",
  keyMissing: () => false,
  encrypt: async (id, s) => JSON.stringify({ id, s }),
  decrypt: async (_id, t) => JSON.parse(t).s,
};
