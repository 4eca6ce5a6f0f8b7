// The Activity list's operations on the run mirror: a session's runs newest first, cancel, and
// clearing finished runs (of every session, as the core does).

import { services } from "@/lib/ipc";
import { isServiceRunFinished, useServicesStore } from "@/stores/jobs";
import type { ServiceRun } from "@/types/ipc";

/** All runs, newest first (start times compare as text). */
export function selectServiceRuns(state: { byId: Record<string, ServiceRun> }): ServiceRun[] {
  return Object.values(state.byId).sort((a, b) => (a.startedAt < b.startedAt ? 1 : a.startedAt > b.startedAt ? -1 : 0));
}

/** Asks the core to cancel; the mirror changes when the run's event arrives. */
export const cancelServiceRun = (runId: string): Promise<null> => services.cancel(runId);

export async function clearFinishedServiceRuns(): Promise<void> {
  await services.clearFinished();
  const s = useServicesStore.getState();
  for (const run of Object.values(s.byId)) if (isServiceRunFinished(run)) s.remove(run.id);
}

/** "Install {}" / "Remove {}" and the step: the current step or the status, then " · n/total" (n never past total). */
export function runTitle(run: ServiceRun): string {
  return `${run.action === "install" ? "Install" : "Remove"} ${run.recipeName}`;
}

export function runProgress(run: ServiceRun): string {
  const step = run.currentStep ?? run.status;
  return run.stepTotal === 0 ? step : `${step} · ${Math.min(run.stepIndex + 1, run.stepTotal)}/${run.stepTotal}`;
}
