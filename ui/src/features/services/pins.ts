// Which tiles a server shows, and the list pins of the nginx and systemd tabs. A profile's synced
// list (`options.pinned_services`, travelling with the inventory) always wins once it exists; the
// device-local copy in kavrin.servicePins keeps pins of profiles that have none yet.

import { useMemo } from "react";
import { isLive, saveServer, useInventoryStore } from "@/features/inventory/store";
import type { ServerProfile } from "@/features/inventory/types";
import { resolvePinnedServices } from "./catalog";
import { useServiceListPinsStore, useServicePinsStore, type ServiceListKind } from "./persisted";

type ProfileLike = { deletedAt?: string | null; options?: { pinned_services?: unknown } } | undefined;

const syncedOf = (profile: ProfileLike): unknown => (profile && isLive(profile as ServerProfile) ? profile.options?.pinned_services : undefined);

/** The tile ids pinned on a profile. */
export function pinnedFor(profileId: string): readonly string[] {
  const profile = useInventoryStore.getState().servers[profileId] as ProfileLike;
  return resolvePinnedServices(syncedOf(profile), useServicePinsStore.getState().byProfile[profileId]);
}

/** The same, as a hook that answers the same list while nothing it reads changes. */
export function usePinnedServices(profileId: string): readonly string[] {
  const synced = useInventoryStore((s) => syncedOf(s.servers[profileId] as ProfileLike));
  const local = useServicePinsStore((s) => s.byProfile[profileId]);
  return useMemo(() => resolvePinnedServices(synced, local), [synced, local]);
}

const sameList = (a: readonly unknown[], b: readonly unknown[]) => a.length === b.length && a.every((x, i) => x === b[i]);

/** Stores the list locally and on the profile (which marks it for sync), unless the profile is gone. */
function store(profileId: string, list: string[]): void {
  useServicePinsStore.setState((s) => ({ byProfile: { ...s.byProfile, [profileId]: list } }));
  const profile = useInventoryStore.getState().servers[profileId] as ServerProfile | undefined;
  if (!profile || !isLive(profile)) return;
  const synced = profile.options?.pinned_services;
  if (Array.isArray(synced) && sameList(synced, list)) return;
  saveServer({ id: profileId, options: { ...(profile.options ?? {}), pinned_services: [...list] } });
}

export function pin(profileId: string, tileId: string): void {
  const current = pinnedFor(profileId);
  if (current.includes(tileId)) return;
  store(profileId, [...current, tileId]);
}

export function unpin(profileId: string, tileId: string): void {
  store(
    profileId,
    pinnedFor(profileId).filter((id) => id !== tileId),
  );
}

/** After a pull (and after the vault reveals sealed profiles): every synced list replaces the local copy. */
export function adoptCloudServicePins(servers: Record<string, unknown> | readonly unknown[]): void {
  const replace: Record<string, string[]> = {};
  for (const value of Array.isArray(servers) ? servers : Object.values(servers)) {
    const p = value as { id?: unknown } & ProfileLike;
    if (!p || typeof p.id !== "string") continue;
    const synced = syncedOf(p);
    if (Array.isArray(synced)) replace[p.id] = synced.filter((x): x is string => typeof x === "string");
  }
  if (Object.keys(replace).length === 0) return;
  useServicePinsStore.setState((s) => ({ byProfile: { ...s.byProfile, ...replace } }));
}

/** Moves pins kept only on this device onto their profiles, so other devices see them. */
export function publishLocalServicePins(): void {
  const servers = useInventoryStore.getState().servers;
  for (const [profileId, list] of Object.entries(useServicePinsStore.getState().byProfile)) {
    const profile = servers[profileId] as ServerProfile | undefined;
    if (!profile || !isLive(profile) || Array.isArray(profile.options?.pinned_services)) continue;
    saveServer({ id: profileId, options: { ...(profile.options ?? {}), pinned_services: [...list] } });
  }
}

// ---- list pins (nginx sites, systemd units; device-local) ------------------------------------

const NO_PINS: readonly string[] = Object.freeze([]);

export function listPinnedFor(profileId: string, kind: ServiceListKind): readonly string[] {
  return useServiceListPinsStore.getState().byProfile[profileId]?.[kind] ?? NO_PINS;
}

export function useListPins(profileId: string, kind: ServiceListKind): readonly string[] {
  return useServiceListPinsStore((s) => s.byProfile[profileId]?.[kind] ?? NO_PINS);
}

export function toggleListPin(profileId: string, kind: ServiceListKind, itemId: string): void {
  useServiceListPinsStore.setState((s) => {
    const entry = s.byProfile[profileId] ?? { nginx: [], systemd: [] };
    const list = entry[kind] ?? [];
    const next = list.includes(itemId) ? list.filter((x) => x !== itemId) : [...list, itemId];
    return { byProfile: { ...s.byProfile, [profileId]: { nginx: [], systemd: [], ...entry, [kind]: next } } };
  });
}

/** Pinned items first, in the order of the pins, then the rest as given; no pins: the same list. */
export function sortPinnedFirst<T>(items: readonly T[], pinned: readonly string[], idOf: (item: T) => string): readonly T[] {
  if (pinned.length === 0) return items;
  const byId = new Map<string, T[]>();
  for (const item of items) {
    const id = idOf(item);
    const bucket = byId.get(id);
    if (bucket) bucket.push(item);
    else byId.set(id, [item]);
  }
  const pinnedSet = new Set(pinned);
  const first: T[] = [];
  for (const id of new Set(pinned)) first.push(...(byId.get(id) ?? []));
  return [...first, ...items.filter((item) => !pinnedSet.has(idOf(item)))];
}
