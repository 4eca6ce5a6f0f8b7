// The alert rules as stored under kavrin.alerts, with their migration.

import { create } from "zustand";
import { asList, isObj } from "@/lib/guards";
import { persistStore, type PersistStorage } from "@/stores/persist";

export type AlertMetric = "cpu" | "memory" | "disk";

export interface AlertRule {
  id: string;
  enabled: boolean;
  metric: AlertMetric;
  threshold: number;
  forSeconds: number;
  cooldownSeconds: number;
}

const builtIn = (metric: AlertMetric): AlertRule => ({
  id: `default-${metric}`,
  enabled: true,
  metric,
  threshold: 90,
  forSeconds: 300,
  cooldownSeconds: 600,
});

export const DEFAULT_ALERT_RULES: AlertRule[] = [builtIn("cpu"), builtIn("memory"), builtIn("disk")];

/** Keeps only rules that can be evaluated; a damaged entry is dropped, not guessed at. */
export function sanitizeRules(v: unknown): AlertRule[] {
  return asList<unknown>(v).filter(
    (r): r is AlertRule =>
      isObj(r) &&
      typeof r.id === "string" &&
      typeof r.enabled === "boolean" &&
      (r.metric === "cpu" || r.metric === "memory" || r.metric === "disk") &&
      typeof r.threshold === "number" &&
      typeof r.forSeconds === "number" &&
      typeof r.cooldownSeconds === "number",
  );
}

export function migrateAlerts(stored: unknown, version: number): { rules: AlertRule[] } {
  if (version > 2) throw new Error(`alerts of a newer version (${version})`);
  const rules = sanitizeRules(isObj(stored) ? stored.rules : undefined);
  if (version < 2 && !rules.some((r) => r.metric === "disk")) rules.push(builtIn("disk"));
  return { rules };
}

export function createAlertsStore(storage?: PersistStorage) {
  const store = create<{ rules: AlertRule[] }>()(() => ({ rules: DEFAULT_ALERT_RULES.map((r) => ({ ...r })) }));
  persistStore(store, {
    name: "kavrin.alerts",
    version: 2,
    partialize: (s) => ({ rules: s.rules }),
    migrate: migrateAlerts,
    merge: (stored, current) => ({ ...current, rules: "rules" in stored ? sanitizeRules(stored.rules) : current.rules }),
    storage,
  });
  return store;
}

export const useAlertsStore = createAlertsStore();
