// The services view's pinned tiles (kavrin.servicePins, with its migration) and pinned list entries (kavrin.serviceListPins).

import { create } from "zustand";
import { asList, asMap, isObj } from "@/lib/guards";
import { persistStore, type PersistStorage } from "@/stores/persist";

/** Version 2 added the GitHub tile: just before systemd, or last when systemd is not pinned. */
export function migrateServicePins(stored: unknown, version: number): { byProfile: Record<string, string[]> } {
  if (version > 2) throw new Error(`service pins of a newer version (${version})`);
  const byProfile: Record<string, string[]> = {};
  for (const [profile, list] of Object.entries(asMap<unknown>(isObj(stored) ? stored.byProfile : undefined))) {
    const pins = asList<unknown>(list).filter((x): x is string => typeof x === "string");
    if (version < 2 && !pins.includes("github")) {
      const at = pins.indexOf("systemd");
      if (at >= 0) pins.splice(at, 0, "github");
      else pins.push("github");
    }
    byProfile[profile] = pins;
  }
  return { byProfile };
}

export function createServicePinsStore(storage?: PersistStorage) {
  const store = create<{ byProfile: Record<string, string[]> }>()(() => ({ byProfile: {} }));
  persistStore(store, {
    name: "kavrin.servicePins",
    version: 2,
    partialize: (s) => ({ byProfile: s.byProfile }),
    migrate: migrateServicePins,
    storage,
  });
  return store;
}

export const useServicePinsStore = createServicePinsStore();

export type ServiceListKind = "nginx" | "systemd";

export const useServiceListPinsStore = create<{ byProfile: Record<string, Partial<Record<ServiceListKind, string[]>>> }>()(() => ({
  byProfile: {},
}));
persistStore(useServiceListPinsStore, {
  name: "kavrin.serviceListPins",
  version: 0,
  partialize: (s) => ({ byProfile: s.byProfile }),
});
