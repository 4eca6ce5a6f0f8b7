// The one vault dialog: enabling and managing protection, unlocking, the
// recovery kit, restoring saved credentials and, as a last resort, forgetting
// them. Each mode has its screen; they share one state.

import { Dialog } from "@/components/ui/Dialog";
import type { VaultDialogMode } from "./gate";
import { useVaultDialog } from "./useVaultDialog";
import { EnableScreen, ManageScreen, RecoverScreen, RecoveryKitScreen, TurnOffScreen, UnlockScreen } from "./VaultScreens";

export { forgetPresenceAnswer } from "./useVaultDialog";

export interface VaultDialogProps {
  mode: VaultDialogMode;
  onClose: () => void;
  onResolved: (unlocked: boolean) => void;
}

export function VaultDialog({ mode: initialMode, onClose, onResolved }: VaultDialogProps) {
  const v = useVaultDialog(initialMode, onClose, onResolved);
  const screen = v.kit ? (
    <RecoveryKitScreen v={v} kit={v.kit} />
  ) : v.mode === "recover" ? (
    <RecoverScreen v={v} />
  ) : v.mode === "manage" && v.turningOff ? (
    <TurnOffScreen v={v} />
  ) : v.mode === "manage" ? (
    <ManageScreen v={v} />
  ) : v.mode === "enable" ? (
    <EnableScreen v={v} />
  ) : (
    <UnlockScreen v={v} />
  );
  return (
    <Dialog open onOpenChange={(open) => !open && v.actions.dismiss()}>
      {screen}
    </Dialog>
  );
}
