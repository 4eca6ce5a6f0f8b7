// The vault's public face for the rest of the interface.

export * as vault from "./store";
export { useVaultStore, useVaultRuntime, onVaultOpened, onVaultClosed } from "./store";
export { ensureVaultUnlocked, useVaultPromptStore, startVaultIdleLock, type VaultDialogMode } from "./gate";
export { VaultHost } from "./VaultHost";
export { VaultDialog } from "./VaultDialog";
export * from "./policy";
export * from "./metadata";
