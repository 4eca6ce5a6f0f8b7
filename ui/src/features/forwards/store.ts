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

/** How long opening waits for a tunnel to listen or fail before it says it could not tell. */
export const SETTLE_LIMIT_MS = 30_000;

/**
 * The tunnel's record once it listens or has failed, as the core's updates bring it to the store:
 * the core answers the open while the tunnel is still starting, and a listener that cannot bind
 * fails only after that. Rejects with the tunnel's own error when it failed, and when it was closed
 * (or its session ended) first or is still starting after `limitMs`.
 */
export function settledTunnel(id: string, limitMs = SETTLE_LIMIT_MS): Promise<ForwardTunnel> {
  return new Promise((resolve, reject) => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    let unsubscribe = () => {};
    const check = ({ byId, touched }: { byId: Record<string, ForwardTunnel>; touched: ReadonlySet<string> }): boolean => {
      const t = byId[id];
      if (t?.status === "listening") resolve(t);
      else if (t?.status === "failed") reject(new Error(t.error ?? "The tunnel failed."));
      // Gone after it was seen: closed, or its session ended. Not seen yet: its announcement is on the way.
      else if ((!t && touched.has(id)) || t?.status === "closed") reject(new Error("The tunnel was closed before it listened."));
      else return false;
      clearTimeout(timer);
      unsubscribe();
      return true;
    };
    if (check(useForwardsStore.getState())) return;
    unsubscribe = useForwardsStore.subscribe((s) => void check(s));
    timer = setTimeout(() => {
      unsubscribe();
      reject(new Error(`The tunnel did not start listening within ${Math.round(limitMs / 1000)} s.`));
    }, limitMs);
  });
}

/**
 * Opens a tunnel on the session (the event bridge adds it to the store) and answers once it listens;
 * a tunnel that failed to listen rejects with its error, so it never passes for opened.
 */
export async function openTunnel(...args: Parameters<typeof forward.open>): Promise<ForwardTunnel> {
  const started = await forward.open(...args);
  return settledTunnel(started.id);
}
