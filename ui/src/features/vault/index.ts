// The vault's public face for the rest of the interface.

export * as vault from "./store";
export { useVaultStore, useVaultRuntime, onVaultOpened, onVaultClosed } from "./store";
export { ensureVaultUnlocked, useVaultPromptStore, startVaultIdleLock, type VaultDialogMode } from "./gate";
export * from "./policy";
export * from "@/lib/crypto/serverMetadata";
