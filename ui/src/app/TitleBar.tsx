import { Minus, Settings as SettingsIcon, Shield, ShieldAlert, ShieldCheck, Square, User, X } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Tooltip } from "@/components/ui/controls";
import { isDesktopShell, isMacOS } from "@/lib/platform";
import { windowService } from "@/lib/shell";
import { TransfersPanel } from "@/features/transfers/TransfersPanel";
import { SyncStatus } from "@/features/sync/SyncStatus";
import { useVaultStore, vault } from "@/features/vault";
import { vaultButtonState } from "./vaultButton";
import { SessionTabs } from "./SessionTabs";

function VaultButton({ onOpen }: { onOpen: () => void }) {
  // Re-render on every vault change; the queries read the same store.
  useVaultStore();
  const { tooltip, tone } = vaultButtonState({
    initialised: vault.isInitialised(),
    unlocked: vault.isUnlocked(),
    level: vault.protectionLevel(),
  });
  const Icon = tone === "success" ? ShieldCheck : tone === "warning" ? ShieldAlert : Shield;
  return (
    <Tooltip content={tooltip}>
      <Button variant="ghost" size="icon-sm" aria-label="Vault" data-testid="titlebar-vault" data-vault-tone={tone} onClick={onOpen}>
        <Icon size={15} className={`k-vault-${tone}`} />
      </Button>
    </Tooltip>
  );
}

function WindowControls() {
  if (!isDesktopShell() || isMacOS()) return null;
  return (
    <div className="k-window-controls">
      <button type="button" aria-label="Minimize" data-testid="window-minimize" onClick={() => void windowService.minimize()}>
        <Minus size={14} />
      </button>
      <button type="button" aria-label="Maximize" data-testid="window-maximize" onClick={() => void windowService.toggleMaximize()}>
        <Square size={12} />
      </button>
      <button type="button" aria-label="Close window" className="k-window-close" data-testid="window-close" onClick={() => void windowService.close()}>
        <X size={14} />
      </button>
    </div>
  );
}

export interface TitleBarProps {
  onGoHome: () => void;
  onNewSession: () => void;
  onOpenSettings: () => void;
  onOpenAccount: () => void;
  onOpenVault: () => void;
}

export function TitleBar(p: TitleBarProps) {
  return (
    <header className="k-titlebar" data-testid="titlebar">
      <div style={{ width: isMacOS() ? 78 : 12, flex: "none", alignSelf: "stretch" }} data-kavrin-drag-region />
      <SessionTabs onGoHome={p.onGoHome} onNewSession={p.onNewSession} />
      <div className="k-titlebar-actions">
        <TransfersPanel />
        <SyncStatus onSignIn={p.onOpenAccount} />
        <VaultButton onOpen={p.onOpenVault} />
        <Tooltip content="Account">
          <Button variant="ghost" size="icon-sm" aria-label="Account" data-testid="titlebar-account" onClick={p.onOpenAccount}>
            <User size={15} />
          </Button>
        </Tooltip>
        <Tooltip content="Settings">
          <Button variant="ghost" size="icon-sm" aria-label="Settings" data-testid="titlebar-settings" onClick={p.onOpenSettings}>
            <SettingsIcon size={15} />
          </Button>
        </Tooltip>
      </div>
      <WindowControls />
    </header>
  );
}
