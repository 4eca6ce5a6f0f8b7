// What the transfers button and the popover's rows say about the jobs.

import { formatBitrate, formatBytes } from "@/lib/format";
import { isFinished, progressPercent } from "@/stores/transfers";
import type { TransferJob } from "@/types/ipc";

export interface TransfersSummary {
  total: number;
  active: number;
  /** Over the active jobs: their bytes done against their bytes to move. */
  percent: number;
  anyFailed: boolean;
}

export function transfersSummary(jobs: readonly TransferJob[]): TransfersSummary {
  const active = jobs.filter((j) => !isFinished(j));
  const done = active.reduce((n, j) => n + j.bytesDone, 0);
  const total = active.reduce((n, j) => n + j.bytesTotal, 0);
  return {
    total: jobs.length,
    active: active.length,
    percent: total === 0 ? 0 : Math.round((done * 100) / total),
    anyFailed: jobs.some((j) => j.status === "failed"),
  };
}

const STATUS_WORDS: Partial<Record<TransferJob["status"], string>> = { completed: "Done", failed: "Failed", cancelled: "Cancelled" };

/** The word at the right of a row: the end of a finished job, else how far it got. */
export const statusText = (job: TransferJob): string => STATUS_WORDS[job.status] ?? `${progressPercent(job)}%`;

export function detailText(job: TransferJob, resumable: boolean): string {
  switch (job.status) {
    case "planning":
      return "Counting files…";
    case "interrupted":
      if (resumable) return "Paused by a lost connection — resume to continue.";
      return job.error ?? "Reconnect to the server to resume.";
    case "failed":
      return job.error ?? "Unknown error";
    case "cancelled":
      return "Stopped";
    default: {
      let text = `${formatBytes(job.bytesDone)} / ${formatBytes(job.bytesTotal)}`;
      if (job.filesTotal > 1) text += ` · ${job.filesDone}/${job.filesTotal} files`;
      if (job.status === "running" && job.bytesPerSecond !== 0) text += ` · ${formatBitrate(job.bytesPerSecond)}`;
      // A completed job may carry a note of how its files were replaced (a server without posix-rename).
      if (job.status === "completed" && job.error) text += ` · ${job.error}`;
      return text;
    }
  }
}
