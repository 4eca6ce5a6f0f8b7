// Mirrors of the core's long jobs and tunnels, fed by the event bridge and
// filled once at start from the core's lists.

import { deploy, forward, services, transfers } from "@/lib/ipc";
import type { DeployRun, ForwardTunnel, ServiceRun, TransferJob } from "@/types/ipc";
import { createMirrorStore } from "./mirror";

const FINISHED = new Set(["completed", "failed", "cancelled"]);

export const isFinished = (job: { status: string }) => FINISHED.has(job.status);
export const isServiceRunFinished = isFinished;

export const useTransfersStore = createMirrorStore<TransferJob>();
export const useDeployStore = createMirrorStore<DeployRun>();
export const useServicesStore = createMirrorStore<ServiceRun>();
/** A closed tunnel leaves the list; any other status inserts or replaces it. */
export const useForwardsStore = createMirrorStore<ForwardTunnel>((t) => t.status === "closed");

export function clearSessionForwards(sessionId: string): void {
  const s = useForwardsStore.getState();
  for (const t of Object.values(s.byId)) if (t.sessionId === sessionId) s.remove(t.id);
}

export async function hydrateTransfers(): Promise<void> {
  useTransfersStore.getState().merge(await transfers.list());
}
export async function hydrateDeploys(): Promise<void> {
  useDeployStore.getState().merge(await deploy.runs());
}
export async function hydrateServiceRuns(): Promise<void> {
  useServicesStore.getState().merge(await services.runs());
}
export async function hydrateForwards(): Promise<void> {
  useForwardsStore.getState().merge(await forward.list(null));
}
