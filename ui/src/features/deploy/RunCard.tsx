// One deploy run in the panel: its progress, a line of detail, the tail of its log and its controls.

import { X } from "lucide-react";
import { memo, useState } from "react";
import { Button } from "@/components/ui/Button";
import { ProgressBar, Tooltip } from "@/components/ui/controls";
import { copyText } from "@/lib/clipboard";
import { isFinished } from "@/stores/jobs";
import type { DeployRun } from "@/types/ipc";
import { cancel, progressPercent, runDetail, runTone, statusLabel } from "./runs";

const SHORT_LOG = 8;
const LONG_LOG = 80;

export const RunCard = memo(function RunCard({ run }: { run: DeployRun }) {
  const finished = isFinished(run);
  const failed = run.status === "failed";
  // A run that had already failed when its card first appeared opens with its whole log.
  const [fullLog, setFullLog] = useState(() => failed);
  const showStatus = finished || run.status === "cancelling";
  const error = run.error ?? "";
  const tail = run.log.slice(-(fullLog ? LONG_LOG : SHORT_LOG));
  return (
    <div className="k-run-card" data-testid={`run-card-${run.id}`} data-status={run.status}>
      <div className="k-run-head">
        <span className="k-ellipsis k-run-label">{run.label}</span>
        <span className="k-small k-muted" data-testid="run-status">
          {showStatus ? statusLabel(run.status) : `${progressPercent(run)}%`}
        </span>
        {!showStatus ? (
          <Tooltip content="Cancel">
            <Button size="icon-sm" variant="ghost" aria-label="Cancel deploy" onClick={() => void cancel(run.id).catch(() => undefined)}>
              <X size={13} />
            </Button>
          </Tooltip>
        ) : null}
      </div>
      {!finished ? <ProgressBar percent={progressPercent(run)} className={`k-tone-${runTone(run.status)}`} /> : null}
      <div className={`k-small k-ellipsis k-run-detail k-tone-text-${runTone(run.status)}`} title={failed ? error : run.targetPath} data-testid="run-detail">
        {runDetail(run)}
      </div>
      {failed && error.includes("\n") ? <pre className="k-run-error">{error}</pre> : null}
      {tail.length ? (
        <pre className="k-run-log" data-testid="run-log">
          {tail.join("\n")}
        </pre>
      ) : null}
      <div className="k-run-actions">
        {run.log.length > SHORT_LOG ? (
          <Button size="sm" variant="ghost" onClick={() => setFullLog((v) => !v)}>
            {fullLog ? "Less log" : "Full log"}
          </Button>
        ) : null}
        {failed && error ? (
          <Button size="sm" variant="ghost" onClick={() => void copyText([error, ...run.log].join("\n"), "Copied")}>
            Copy error
          </Button>
        ) : null}
      </div>
    </div>
  );
});
