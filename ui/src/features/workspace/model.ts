// The workspace's small rules, kept apart from the view so they can be tested.

import type { SessionSnapshot } from "@/types/ipc";
import type { ConnectionState } from "@/stores/sessions";
import { FILE_PANEL_DEFAULT } from "@/stores/settings";

export const FILES_PANE_MIN = 8;
export const FILES_PANE_MAX = 50;
export const TERMINALS_PANE_MIN = 25;

/** The files pane's opening width in per cent from the stored setting. */
export function filesPaneStart(stored: unknown): number {
  if (typeof stored !== "number" || !Number.isFinite(stored)) return FILE_PANEL_DEFAULT;
  return Math.min(FILES_PANE_MAX, Math.max(FILES_PANE_MIN, stored));
}

/** The name the Services surface shows: the inventory label, else the host, else "Server". */
export function serviceLabel(snapshot: SessionSnapshot, servers: Record<string, { label?: string; deletedAt?: string | null }>): string {
  const profile = snapshot.profileId ? servers[snapshot.profileId] : undefined;
  return profile?.label || snapshot.host || "Server";
}

export function statusText(state: ConnectionState): string {
  return state === "live" ? "Connected" : state === "reconnecting" ? "Reconnecting" : "Offline";
}
