// The tunnels as the interface sees them: the mirror of the core's tunnels (fed by the event bridge
// and filled once at start), closing one, and opening a profile's saved tunnels after a connect.

import { toast } from "sonner";
import { errorMessage, forward } from "@/lib/ipc";
import { useForwardsStore } from "@/stores/jobs";
import type { ForwardTunnel } from "@/types/ipc";
import type { ServerProfile } from "@/features/inventory/types";
import { requestOf } from "./model";

export { useForwardsStore };

/** Closes the tunnel and drops its row at once; a failure goes to the caller and keeps the row. */
export async function closeTunnel(id: string): Promise<void> {
  await forward.close(id);
  useForwardsStore.getState().remove(id);
}

/** The tunnels in the order they first arrived; all of them, or those of one session. */
export function liveForwards(state: { byId: Record<string, ForwardTunnel> }, sessionId: string | null): ForwardTunnel[] {
  const all = Object.values(state.byId);
  return sessionId === null ? all : all.filter((t) => t.sessionId === sessionId);
}

/**
 * Opens the profile's saved tunnels on a session that has just connected, one after another in list
 * order; a spec with autoStart false is skipped, and a failure is shown and the next one tried.
 */
export async function startAutoForwards(profile: Pick<ServerProfile, "options"> | undefined, sessionId: string): Promise<void> {
  for (const spec of profile?.options?.port_forwards ?? []) {
    if (spec.autoStart === false) continue;
    try {
      await forward.open(sessionId, requestOf(spec));
    } catch (err) {
      toast.error(`Could not open ${spec.kind} forward :${spec.bindPort}`, { description: errorMessage(err) });
    }
  }
}

/** Opens a tunnel on the session; the event bridge adds it to the store. */
export const openTunnel = (...args: Parameters<typeof forward.open>) => forward.open(...args);
