// Under the title bar: why sync and AI are paused (no network, or the service does not answer).

import { CloudOff, WifiOff, X } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Spinner } from "@/components/ui/controls";
import { dismissCloudIssue, retryCloud, useCloudIssue, useCloudStore } from "./reachability";
import "./sync.css";

const TEXT = {
  offline: {
    title: "You're offline",
    body: "Saved servers still connect from this device. Sync and AI will resume when the network is back.",
  },
  unreachable: {
    title: "Kavrin Cloud is unreachable",
    body: "Saved servers still connect from this device. Sync and AI are paused until Cloud responds.",
  },
} as const;

export function CloudStatusBanner() {
  const issue = useCloudIssue();
  const dismissed = useCloudStore((s) => s.dismissedKind);
  const checking = useCloudStore((s) => s.checking);
  if (!issue || issue === dismissed) return null;
  const t = TEXT[issue];
  const Icon = issue === "offline" ? WifiOff : CloudOff;
  return (
    <div className="k-cloud-banner" role="status" data-testid="cloud-banner" data-kind={issue}>
      <Icon size={16} />
      <div className="k-cloud-banner-text">
        <div className="k-cloud-banner-title">{t.title}</div>
        <div>{t.body}</div>
      </div>
      {issue === "unreachable" ? (
        <Button size="sm" disabled={checking} onClick={() => void retryCloud()} data-testid="cloud-banner-retry">
          {checking ? <Spinner size={12} /> : null}
          Retry
        </Button>
      ) : null}
      <Button variant="ghost" size="icon-sm" aria-label="Dismiss" onClick={dismissCloudIssue}>
        <X size={14} />
      </Button>
    </div>
  );
}
