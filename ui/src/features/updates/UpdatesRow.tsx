// The settings dialog's "App updates" row.

import { RefreshCw } from "lucide-react";
import { useEffect, useState } from "react";
import { Button } from "@/components/ui/Button";
import { openExternalUrl } from "@/lib/links";
import { apiUrlSetting, appVersion, desktopDownloadUrl } from "@/lib/product";
import { checkForUpdates, useUpdaterStore, type UpdaterStatus } from "./updater";

export function updatesLine(s: UpdaterStatus, running: string | null, configured: boolean): string {
  if (!configured) return running ? `Kavrin ${running}. Updates are not available in this build.` : "Updates are not available in this build.";
  if (s.lastError) return s.lastError;
  if (s.availableVersion && s.availableVersion !== s.pendingVersion) return `Kavrin ${s.availableVersion} is available.`;
  if (s.pendingVersion) return `Kavrin ${s.pendingVersion} will apply the next time you quit.`;
  if (running) return `Kavrin ${running}. Checks run on launch and every few hours.`;
  return "Checks run on launch and every few hours.";
}

export function UpdatesRow() {
  const status = useUpdaterStore();
  const [running, setRunning] = useState<string | null>(null);
  const [base, setBase] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void appVersion().then((v) => live && setRunning(v));
    void apiUrlSetting().then((b) => live && setBase(b));
    return () => {
      live = false;
    };
  }, []);
  const configured = base === null || base !== "";
  return (
    <div className="k-setting-row" data-testid="settings-updates">
      <div className="k-setting-text">
        <div className="k-setting-title">App updates</div>
        <div className="k-setting-line" data-testid="settings-updates-line">
          {updatesLine(status, running, configured)}
        </div>
      </div>
      {base ? (
        <div className="k-setting-control">
          <Button size="sm" onClick={() => void openExternalUrl(desktopDownloadUrl(base))}>
            Website
          </Button>
          <Button size="sm" disabled={status.checking} data-testid="settings-check-updates" onClick={() => void checkForUpdates()}>
            <RefreshCw size={13} className={status.checking ? "k-spin" : undefined} />
            Check for updates
          </Button>
        </div>
      ) : null}
    </div>
  );
}
