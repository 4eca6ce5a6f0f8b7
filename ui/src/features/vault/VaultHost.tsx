// Mounts the vault dialog for the window: while a feature waits on the unlock
// gate (in the request's mode) or while it was opened by hand. Also starts the
// vault's start-up step and its idle lock, once.

import { useEffect, useRef } from "react";
import { VaultDialog } from "./VaultDialog";
import { startVaultIdleLock, useVaultPromptStore } from "./gate";
import { bootstrapVault } from "./store";

// The vault is bootstrapped once per page, however often its host mounts.
let started = false;

export function VaultHost({ open = false, onOpenChange }: { open?: boolean; onOpenChange?: (open: boolean) => void }) {
  const request = useVaultPromptStore((s) => s.request);
  const manualOpen = useVaultPromptStore((s) => s.manualOpen);
  const manualMode = useVaultPromptStore((s) => s.manualMode);
  const generation = useRef(0);
  const shown = !!request || manualOpen;
  const wasShown = useRef(false);
  if (shown && !wasShown.current) generation.current += 1;
  wasShown.current = shown;

  useEffect(() => {
    if (started) return;
    started = true;
    startVaultIdleLock();
    void bootstrapVault().catch((err) => console.error("the vault could not start", err));
  }, []);

  // The title bar's button: a manual opening in the mode the vault's state suggests.
  useEffect(() => {
    if (!open) return;
    useVaultPromptStore.getState().openManual();
    onOpenChange?.(false);
  }, [open, onOpenChange]);

  if (!shown) return null;
  const mode = request ? request.mode : manualMode;
  return (
    <VaultDialog
      key={generation.current}
      mode={mode}
      onResolved={(unlocked) => {
        const s = useVaultPromptStore.getState();
        s.resolveUnlock(unlocked);
        s.closeManual();
      }}
      onClose={() => {
        const s = useVaultPromptStore.getState();
        s.closeManual();
        s.resolveUnlock(false);
      }}
    />
  );
}
