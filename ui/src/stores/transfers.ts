// The interface's mirror of the core's transfer queue. The core owns every
// job; this store only reflects its "transfer://update" events and passes
// control requests back as commands. Nothing here is persisted: after a
// restart the core's list fills it again.

import { create } from "zustand";
import { transfers } from "@/lib/ipc";
import type { TransferJob } from "@/types/ipc";
import { mergeFetched } from "./mirror";

const FINISHED = new Set<string>(["completed", "failed", "cancelled"]);

export const isFinished = (job: { status: string }): boolean => FINISHED.has(job.status);

export function progressPercent(job: Pick<TransferJob, "status" | "bytesDone" | "bytesTotal">): number {
  if (job.status === "completed") return 100;
  if (job.bytesTotal === 0) return 0;
  return Math.min(100, Math.round((job.bytesDone * 100) / job.bytesTotal));
}

/** What a parked job knows of a session: enough to tell whether it belongs to the same server. */
export interface ResumeCandidate {
  id: string;
  profileId?: string | null;
  host: string;
  username: string;
}

/** The session an interrupted job may resume on: same profile when both have one, else same host and user. */
export function resumeSessionFor(
  job: Pick<TransferJob, "status" | "profileId" | "host" | "username">,
  candidates: readonly ResumeCandidate[],
): string | null {
  if (job.status !== "interrupted") return null;
  const match = candidates.find((c) =>
    job.profileId && c.profileId ? job.profileId === c.profileId : job.host === c.host && job.username === c.username,
  );
  return match ? match.id : null;
}

/** Oldest first by queuedAt (plain text comparison), the order in which the core runs them. */
export function selectJobs(state: Pick<TransfersState, "jobs">): TransferJob[] {
  return Object.values(state.jobs).sort((a, b) => (a.queuedAt < b.queuedAt ? -1 : a.queuedAt > b.queuedAt ? 1 : 0));
}

export interface TransfersState {
  jobs: Record<string, TransferJob>;
  /** Ids an event has delivered since start; the list fetched at start never overwrites them. */
  touched: Set<string>;
  apply: (job: TransferJob) => void;
  hydrate: () => Promise<void>;
  pause: (id: string) => Promise<void>;
  resume: (id: string) => Promise<void>;
  cancel: (id: string) => Promise<void>;
  retry: (id: string, sessionId: string) => Promise<void>;
  clearFinished: () => Promise<void>;
}

export const useTransfersStore = create<TransfersState>()((set) => ({
  jobs: {},
  touched: new Set(),
  apply: (job) =>
    set((s) => ({ jobs: { ...s.jobs, [job.id]: job }, touched: s.touched.has(job.id) ? s.touched : new Set(s.touched).add(job.id) })),
  // The list replaces the map, except where an event arrived while it was in flight: that record is newer.
  hydrate: async () => {
    const list = await transfers.list();
    set((s) => ({ jobs: mergeFetched(s.jobs, s.touched, list) }));
  },
  // Control requests change nothing here; the core's events that follow do.
  pause: async (id) => void (await transfers.pause(id)),
  resume: async (id) => void (await transfers.resume(id)),
  cancel: async (id) => void (await transfers.cancel(id)),
  retry: async (id, sessionId) => void (await transfers.retry(id, sessionId)),
  // The core sends no event for the jobs it drops, so the mirror drops them itself.
  clearFinished: async () => {
    await transfers.clearFinished();
    set((s) => ({ jobs: Object.fromEntries(Object.entries(s.jobs).filter(([, j]) => !isFinished(j))) }));
  },
}));

export const hydrateTransfers = () => useTransfersStore.getState().hydrate();
