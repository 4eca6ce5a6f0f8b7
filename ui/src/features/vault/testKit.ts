// Test stand-ins for the two platform services the vault reaches through the
// core: the Secret Service key store and the owner-authentication gate.

import { vi } from "vitest";
import type { KdfCost } from "@/lib/crypto/vault";
import { useInventoryStore } from "@/stores/inventory";
import { useAuthStore } from "@/features/account/persisted";
import { useVaultStore } from "./persisted";

/** The cheapest cost the bounds admit. */
export const CHEAP_KDF: KdfCost = { kdfMemoryKib: 8192, kdfIterations: 1, kdfParallelism: 1 };

export const platform = {
  keyring: null as string | null,
  /** When set, writes fail the way the core reports a missing keyring. */
  noKeyring: false,
  presenceAvailable: false,
  presenceAnswer: false,
  presencePrompts: 0,
};

export const keychainModule = {
  keychainGet: vi.fn(async () => platform.keyring),
  keychainSet: vi.fn(async (v: string) => {
    if (platform.noKeyring) throw { kind: "invalid", message: "No keyring is available to store the vault key (Secret Service not running).", data: null };
    platform.keyring = v;
  }),
  keychainClear: vi.fn(async () => {
    platform.keyring = null;
  }),
};

export const presenceModule = {
  available: vi.fn(async () => platform.presenceAvailable),
  prompt: vi.fn(async () => {
    platform.presencePrompts++;
    return platform.presenceAnswer;
  }),
};

export function resetPlatform() {
  Object.assign(platform, { keyring: null, noKeyring: false, presenceAvailable: false, presenceAnswer: false, presencePrompts: 0 });
  useVaultStore.setState({ parameters: null, key: null, authGeneration: 0, unlockedAuthGeneration: 0, pendingWipe: false });
  useAuthStore.setState({ tokens: null, user: null });
  useInventoryStore.setState({ servers: {}, dirty: { servers: [], folders: [], snippets: [], deployTargets: [], gitCheckouts: [], knownHosts: [] } });
}

/** What a new process starts with: the persisted fields as written, no key in memory. */
export function restart() {
  const s = useVaultStore.getState();
  const written = JSON.parse(
    JSON.stringify({ parameters: s.parameters, authGeneration: s.authGeneration, unlockedAuthGeneration: s.unlockedAuthGeneration, pendingWipe: s.pendingWipe }),
  );
  useVaultStore.setState({ ...written, key: null });
}

export function addServer(id: string, fields: Record<string, unknown> = {}) {
  useInventoryStore.setState((s) => ({ servers: { ...s.servers, [id]: { id, deletedAt: null, label: id, host: "10.0.0.1", port: 22, username: "root", secretCiphertext: "", metadataCiphertext: "", ...fields } } }));
}
