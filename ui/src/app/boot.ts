// Start-up steps that talk to the core, kept apart from the entry module so
// their order can be tested.

import { startEventBridge } from "@/features/events/bridge";
import { hydrateDeploys, hydrateForwards, hydrateServiceRuns } from "@/stores/jobs";
import { hydrateTransfers } from "@/stores/transfers";

/**
 * Subscribes to the core's events first and only then fetches the job and
 * tunnel lists, merging them under what events have already delivered: an
 * update that arrives while a list is in flight is never undone by it.
 */
export async function startCoreMirrors(): Promise<void> {
  await startEventBridge();
  const results = await Promise.allSettled([hydrateTransfers(), hydrateDeploys(), hydrateServiceRuns(), hydrateForwards()]);
  for (const r of results) if (r.status === "rejected") console.error("could not fetch a job list from the core", r.reason);
}
