// Starting a session's metrics sampler in the core, and reading its stored history. The samples
// themselves arrive as events (features/events/bridge) into useMetricsStore.

import { errorMessage, metrics } from "@/lib/ipc";
import { METRICS_INTERVAL_MS } from "@/lib/product";
import { useMetricsStore } from "@/stores/metrics";
import { useSessionsStore } from "@/stores/sessions";
import type { HistoryPoint } from "@/types/ipc";
import { ensureSudoPasswordForSession } from "@/features/services/sudoPassword";
import { HISTORY_LIMIT } from "./model";

/** The profile's own poll interval when it sets a positive one, else the product's. */
export function samplerInterval(profile: { options?: { metrics_interval_ms?: unknown } } | null | undefined): number {
  const v = profile?.options?.metrics_interval_ms;
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? Math.round(v) : METRICS_INTERVAL_MS;
}

/**
 * Starts (or restarts) the session's sampler with the profile's interval and the server's sudo
 * password, so Docker counts can be read through sudo. A refusal is shown on the status bar; it
 * never fails the connection that called it.
 */
export async function startSampler(sessionId: string, profile: { options?: { metrics_interval_ms?: unknown } } | null | undefined): Promise<void> {
  const interval = samplerInterval(profile);
  const sudoPassword = await ensureSudoPasswordForSession(sessionId);
  try {
    await metrics.start(sessionId, interval, sudoPassword);
  } catch (err) {
    useMetricsStore.getState().setError(sessionId, errorMessage(err));
  }
}

/** The status bar's Retry: the core's defaults (its own interval, no password). */
export async function retrySampler(sessionId: string): Promise<void> {
  // An empty error shows "Collecting telemetry…" until the next sample or failure.
  useMetricsStore.getState().setError(sessionId, "");
  try {
    await metrics.start(sessionId);
  } catch (err) {
    useMetricsStore.getState().setError(sessionId, errorMessage(err));
  }
}

export const fetchHistory = (sessionId: string, hours: number): Promise<HistoryPoint[]> =>
  metrics.history(sessionId, hours, HISTORY_LIMIT);

// A tab whose connection is down and will not be reconnected keeps nothing of its samples: a later
// manual reconnect starts its charts afresh. A closed or re-keyed tab is handled by the metrics
// store's own session registration.
useSessionsStore.subscribe((state, prev) => {
  for (const [id, e] of Object.entries(state.sessions)) {
    if (e.connectionState === "offline" && prev.sessions[id]?.connectionState !== "offline") useMetricsStore.getState().clear(id);
  }
});
