// Mirrors of the core's long jobs and tunnels, fed by the event bridge and
// filled once at start from the core's lists. Transfers have a store of their own.

import { deploy, forward, services } from "@/lib/ipc";
import type { DeployRun, ForwardTunnel, ServiceRun } from "@/types/ipc";
import { createMirrorStore } from "./mirror";
import { isFinished } from "./transfers";

// Deploy and service runs end in the same three states as transfer jobs.
export { isFinished };
export const isServiceRunFinished = isFinished;

export const useDeployStore = createMirrorStore<DeployRun>(() => deploy.runs());
export const useServicesStore = createMirrorStore<ServiceRun>(() => services.runs());
/**
 * A closed tunnel's event removes it; any other status inserts or replaces it. The list fetched at
 * start keeps every tunnel the core still holds, ended ones included, until it is closed.
 */
export const useForwardsStore = createMirrorStore<ForwardTunnel>(
  () => forward.list(null),
  (t) => t.status === "closed",
  () => false,
);

export function clearSessionForwards(sessionId: string): void {
  const s = useForwardsStore.getState();
  for (const t of Object.values(s.byId)) if (t.sessionId === sessionId) s.remove(t.id);
}

export const hydrateDeploys = () => useDeployStore.getState().hydrate();
export const hydrateServiceRuns = () => useServicesStore.getState().hydrate();
export const hydrateForwards = () => useForwardsStore.getState().hydrate();
