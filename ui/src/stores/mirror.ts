// A store that mirrors a list kept by the core (transfer jobs, deploy runs,
// service runs, tunnels). Events insert or replace records; the list fetched
// at start fills in only what no event has touched since the bridge started,
// so a stale list never overwrites a newer event.

import { create } from "zustand";

export interface MirrorState<T extends { id: string }> {
  byId: Record<string, T>;
  /** Ids that an event has inserted, replaced or removed. */
  touched: Set<string>;
  apply: (record: T) => void;
  remove: (id: string) => void;
  /** Replaces the map with a fetched list (kept newer event records win). */
  merge: (list: T[]) => void;
  /** Fetches the core's list and merges it; rejects, leaving the map as it was, when the call fails. */
  hydrate: () => Promise<void>;
  isFinished: (record: T) => boolean;
}

const FINISHED = new Set(["completed", "failed", "cancelled"]);

/**
 * A fetched list merged into the records events keep: the list replaces the
 * map, except that a record an event has touched since start is newer and
 * stays as the event left it (or stays away when the event removed it).
 */
export function mergeFetched<T extends { id: string }>(
  current: Record<string, T>,
  touched: ReadonlySet<string>,
  list: readonly T[],
  dropListed: (record: T) => boolean = () => false,
): Record<string, T> {
  const byId: Record<string, T> = {};
  for (const r of list) {
    if (touched.has(r.id) || dropListed(r)) continue;
    byId[r.id] = r;
  }
  for (const [id, r] of Object.entries(current)) if (touched.has(id)) byId[id] = r;
  return byId;
}

export function createMirrorStore<T extends { id: string }>(
  fetchList: () => Promise<T[]>,
  shouldRemove: (record: T) => boolean = () => false,
  /** Whether a fetched record is left out; by default the same test as for events. */
  dropListed: (record: T) => boolean = shouldRemove,
) {
  return create<MirrorState<T>>()((set, get) => ({
    byId: {},
    touched: new Set(),
    apply: (record) =>
      set((s) => {
        const byId = { ...s.byId };
        if (shouldRemove(record)) delete byId[record.id];
        else byId[record.id] = record;
        const touched = new Set(s.touched).add(record.id);
        return { byId, touched };
      }),
    remove: (id) =>
      set((s) => {
        if (!(id in s.byId)) return s;
        const byId = { ...s.byId };
        delete byId[id];
        return { byId, touched: new Set(s.touched).add(id) };
      }),
    merge: (list) => set((s) => ({ byId: mergeFetched(s.byId, s.touched, list, dropListed) })),
    hydrate: async () => {
      get().merge(await fetchList());
    },
    isFinished: (record) => FINISHED.has((record as { status?: string }).status ?? ""),
  }));
}
