import { ArrowDownUp, Minus, Settings as SettingsIcon, Shield, ShieldAlert, ShieldCheck, Square, User, X } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Popover, PopoverContent, PopoverTrigger, ProgressBar, Tooltip } from "@/components/ui/controls";
import { formatBytes } from "@/lib/format";
import { isDesktopShell, isMacOS } from "@/lib/platform";
import { windowService } from "@/lib/shell";
import { isFinished, useTransfersStore } from "@/stores/jobs";
import { useVaultStore, vault } from "@/features/vault";
import { vaultButtonState } from "./vaultButton";
import { SessionTabs } from "./SessionTabs";

function TransfersButton() {
  const jobs = useTransfersStore((s) => s.byId);
  const list = Object.values(jobs);
  const active = list.filter((j) => !isFinished(j)).length;
  return (
    <Popover>
      <Tooltip content="Transfers">
        <PopoverTrigger asChild>
          <Button variant="ghost" size="icon-sm" aria-label="Transfers" data-testid="titlebar-transfers">
            <ArrowDownUp size={15} />
            {active > 0 ? <span className="k-count-badge">{active}</span> : null}
          </Button>
        </PopoverTrigger>
      </Tooltip>
      <PopoverContent className="k-transfers">
        {list.length === 0 ? (
          <div className="k-muted">No transfers</div>
        ) : (
          list.map((j) => (
            <div key={j.id} className="k-transfer-row">
              <div className="k-transfer-head">
                <span className="k-ellipsis">{j.label}</span>
                <span className="k-muted">{j.status}</span>
              </div>
              <ProgressBar percent={j.bytesTotal > 0 ? (j.bytesDone / j.bytesTotal) * 100 : 0} />
              <div className="k-muted k-small">
                {formatBytes(j.bytesDone)} of {formatBytes(j.bytesTotal)}
              </div>
            </div>
          ))
        )}
      </PopoverContent>
    </Popover>
  );
}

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
        <TransfersButton />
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
