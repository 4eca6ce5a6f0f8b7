// The title bar's transfers entry: a counter button that opens the queue with
// each job's progress and its controls. Rows follow the core's events; the
// controls only ask the core, which answers with the events that follow.

import { ArrowDownToLine, ArrowDownUp, ArrowUpFromLine, Pause, Play, X } from "lucide-react";
import { memo, useMemo, useRef, type ReactNode } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Popover, PopoverContent, PopoverTrigger, ProgressBar, Spinner, Tooltip } from "@/components/ui/controls";
import { cn } from "@/lib/cn";
import { errorMessage } from "@/lib/ipc";
import { useSessionsStore } from "@/stores/sessions";
import { isFinished, progressPercent, resumeSessionFor, selectJobs, useTransfersStore, type ResumeCandidate } from "@/stores/transfers";
import type { TransferJob } from "@/types/ipc";
import { useRowWindow } from "@/features/files/useRowWindow";
import { detailText, statusText, transfersSummary } from "./model";

/** Every row takes the same height (finished rows leave their bar's place empty), so only the rows in view are drawn. */
export const TRANSFER_ROW_HEIGHT = 64;
/** The list's height (its style's max-height of 20rem), so the first drawing holds only the rows it shows. */
const TRANSFER_LIST_PX = 20 * 16;

function useResumeCandidates(): ResumeCandidate[] {
  const sessions = useSessionsStore((s) => s.sessions);
  return useMemo(
    () =>
      Object.values(sessions).map((e) => ({
        id: e.snapshot.id,
        profileId: e.snapshot.profileId,
        host: e.snapshot.host,
        username: e.snapshot.username,
      })),
    [sessions],
  );
}

function IconButton({ tooltip, label, onClick, children }: { tooltip: string; label: string; onClick: () => void; children: ReactNode }) {
  return (
    <Tooltip content={tooltip}>
      <Button variant="ghost" size="icon-sm" aria-label={label} onClick={onClick}>
        {children}
      </Button>
    </Tooltip>
  );
}

/** Runs one control request; a refusal leaves the row as the core last reported it. */
function control(request: () => Promise<void>, failure: string): void {
  request().catch((err: unknown) => toast.error(failure, { description: errorMessage(err) }));
}

const UPDATE_FAILED = "Could not update the transfer";

// A row draws again only when its job, its place or the sessions change: a scroll draws just the
// rows it brings into view.
const TransferRow = memo(function TransferRow({ job, candidates, index }: { job: TransferJob; candidates: ResumeCandidate[]; index: number }) {
  const store = useTransfersStore.getState;
  const finished = isFinished(job);
  const resumeOn = resumeSessionFor(job, candidates);
  const percent = progressPercent(job);
  const upload = job.kind === "upload";
  return (
    <li
      className="k-transfer-row"
      data-testid="transfer-row"
      data-transfer-id={job.id}
      data-status={job.status}
      style={{ top: index * TRANSFER_ROW_HEIGHT, height: TRANSFER_ROW_HEIGHT }}
    >
      <div className="k-transfer-head">
        {upload ? (
          <ArrowUpFromLine size={14} className="k-transfer-upload" aria-label="Upload" />
        ) : (
          <ArrowDownToLine size={14} className="k-transfer-download" aria-label="Download" />
        )}
        <span className="k-transfer-label k-ellipsis" title={job.source}>
          {job.label}
        </span>
        <span className={cn("k-transfer-status", job.status === "failed" && "k-danger")} data-testid="transfer-status">
          {statusText(job)}
        </span>
        {finished ? null : (
          <span className="k-transfer-controls">
            {job.status === "interrupted" ? (
              resumeOn ? (
                <IconButton
                  tooltip="Resume on the reconnected session"
                  label="Resume transfer"
                  onClick={() => control(() => store().retry(job.id, resumeOn), "Could not resume the transfer")}
                >
                  <Play size={13} />
                </IconButton>
              ) : null
            ) : job.status === "paused" ? (
              <IconButton tooltip="Resume" label="Resume transfer" onClick={() => control(() => store().resume(job.id), UPDATE_FAILED)}>
                <Play size={13} />
              </IconButton>
            ) : (
              <IconButton tooltip="Pause" label="Pause transfer" onClick={() => control(() => store().pause(job.id), UPDATE_FAILED)}>
                <Pause size={13} />
              </IconButton>
            )}
            <IconButton tooltip="Cancel" label="Cancel transfer" onClick={() => control(() => store().cancel(job.id), UPDATE_FAILED)}>
              <X size={13} />
            </IconButton>
          </span>
        )}
      </div>
      {finished ? null : (
        <ProgressBar percent={percent} className={job.status === "paused" || job.status === "interrupted" ? "k-progress-warning" : undefined} />
      )}
      <div className="k-muted k-small k-ellipsis" title={job.destination} data-testid="transfer-detail">
        {detailText(job, resumeOn !== null)}
      </div>
    </li>
  );
});

export function TransfersPanel() {
  const jobsById = useTransfersStore((s) => s.jobs);
  const jobs = useMemo(() => selectJobs({ jobs: jobsById }), [jobsById]);
  const candidates = useResumeCandidates();
  if (jobs.length === 0) return null;
  const sum = transfersSummary(jobs);
  const anyFinished = jobs.some(isFinished);
  return (
    <Popover>
      <PopoverTrigger asChild>
        <Button
          variant="ghost"
          size="sm"
          aria-label="Transfers"
          data-testid="titlebar-transfers"
          className={cn("k-transfers-button", sum.active === 0 && sum.anyFailed && "k-danger")}
        >
          {sum.active > 0 ? (
            <>
              <Spinner size={13} />
              <span data-testid="transfers-count">{`${sum.active} · ${sum.percent}%`}</span>
            </>
          ) : (
            <>
              <ArrowDownUp size={14} aria-hidden />
              <span data-testid="transfers-count">{sum.total}</span>
            </>
          )}
        </Button>
      </PopoverTrigger>
      <PopoverContent className="k-transfers" focusSelf>
        <div className="k-transfers-header">
          <span className="k-transfers-title">Transfers</span>
          <Button
            variant="ghost"
            size="sm"
            disabled={!anyFinished}
            onClick={() => control(() => useTransfersStore.getState().clearFinished(), UPDATE_FAILED)}
          >
            Clear finished
          </Button>
        </div>
        <TransferList jobs={jobs} candidates={candidates} />
      </PopoverContent>
    </Popover>
  );
}

function TransferList({ jobs, candidates }: { jobs: TransferJob[]; candidates: ResumeCandidate[] }) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const { first, last, onScroll } = useRowWindow(scrollRef, jobs.length, null, TRANSFER_ROW_HEIGHT, TRANSFER_LIST_PX, true);
  return (
    <div className="k-transfers-scroll" ref={scrollRef} onScroll={onScroll}>
      <ul className="k-transfers-list" data-testid="transfers-list" style={{ height: jobs.length * TRANSFER_ROW_HEIGHT }}>
        {jobs.slice(first, last).map((j, i) => (
          <TransferRow key={j.id} job={j} candidates={candidates} index={first + i} />
        ))}
      </ul>
    </div>
  );
}
