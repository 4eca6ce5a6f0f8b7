// The sync status icon of the title bar: where the automatic sync stands, and a way in to sign in
// or to try again.

import { CloudCheck, CloudOff, RefreshCw } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Spinner, Tooltip } from "@/components/ui/controls";
import { formatRelative } from "@/lib/format";
import { useAuthStore } from "@/features/account/persisted";
import { useInventoryStore } from "@/stores/inventory";
import { syncNow } from "./engine";
import { retryCloud, useCloudIssue, useCloudStore } from "./reachability";

export function syncTooltip(error: string | null, issue: string | null): string {
  if (error) return `Sync failed: ${error}. Click to try again.`;
  if (issue === "offline") return "You're offline. Sync and AI will resume when the network is back.";
  return "Kavrin Cloud is unreachable. Click to try again.";
}

export function SyncStatus({ onSignIn }: { onSignIn: () => void }) {
  const loaded = useAuthStore((s) => s.loaded);
  const signedIn = useAuthStore((s) => !!s.tokens);
  const syncing = useInventoryStore((s) => s.syncing);
  const error = useInventoryStore((s) => s.lastSyncError);
  const lastSyncAt = useInventoryStore((s) => s.lastSyncAt);
  const checking = useCloudStore((s) => s.checking);
  const issue = useCloudIssue();

  if (!loaded) {
    return (
      <span className="k-sync-status" role="status" aria-label="Loading account" data-testid="sync-status" data-state="loading">
        <Spinner size={14} />
      </span>
    );
  }
  if (!signedIn) {
    return (
      <Tooltip content="Sign in to keep your servers on every device">
        <Button variant="ghost" size="icon-sm" aria-label="Sign in to sync" data-testid="sync-status" data-state="signed-out" onClick={onSignIn}>
          <RefreshCw size={15} />
        </Button>
      </Tooltip>
    );
  }
  if (error || issue) {
    return (
      <Tooltip content={syncTooltip(error, issue)}>
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label="Retry sync"
          data-testid="sync-status"
          data-state="failed"
          disabled={syncing || checking || issue === "offline"}
          onClick={() => void (issue ? retryCloud() : syncNow())}
        >
          {syncing || checking ? <Spinner size={14} /> : <CloudOff size={15} className="k-sync-danger" />}
        </Button>
      </Tooltip>
    );
  }
  const label = syncing ? "Syncing" : "Synced";
  return (
    <Tooltip content={syncing ? "Syncing…" : `Synced ${formatRelative(lastSyncAt)} · automatic`}>
      <span className="k-sync-status k-btn-icon-sm" role="img" aria-label={label} data-testid="sync-status" data-state={syncing ? "syncing" : "synced"}>
        {syncing ? <Spinner size={14} /> : <CloudCheck size={15} className="k-sync-success" />}
      </span>
    </Tooltip>
  );
}
