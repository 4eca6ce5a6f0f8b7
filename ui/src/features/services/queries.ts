// The two server lists the Services view and its detail dialog share by key: the session's probes
// (one services_probe for every tile, every 30 s while shown) and the recipe catalogue.

import { useQuery } from "@tanstack/react-query";
import { services } from "@/lib/ipc";
import { queryClient } from "@/lib/queryClient";
import { span } from "@/lib/timeline";
import type { Tone } from "@/components/ui/tone";
import type { RecipeInfo, ServiceProbe, ServiceState } from "@/types/ipc";
import type { ServiceDefinition } from "./catalog";

export const PROBE_REFRESH_MS = 30_000;
export const probesKey = (sessionId: string) => ["services", "probe", sessionId] as const;
export const catalogueKey = ["services", "catalogue"] as const;

// Each answer ends a named span on the page's timeline (the window bench times the grid from it).
async function probe(sessionId: string): Promise<ServiceProbe[]> {
  const t0 = performance.now();
  const answer = await services.probe(sessionId);
  span("kavrin.services.probe", t0);
  return answer;
}

const probesQuery = (sessionId: string) => ({ queryKey: probesKey(sessionId), queryFn: () => probe(sessionId) });

export function useProbes(sessionId: string) {
  return useQuery({ ...probesQuery(sessionId), refetchInterval: PROBE_REFRESH_MS });
}

/** One recipe's probe, for a recipe the loaded probes do not cover yet (one installed since). */
export const probeRecipe = (sessionId: string, recipeId: string): Promise<ServiceProbe> => services.probeOne(sessionId, recipeId);

/** The loaded probes, or the first answer (the one in flight when there is one). */
export const ensureProbes = (sessionId: string): Promise<ServiceProbe[]> => queryClient.ensureQueryData(probesQuery(sessionId));

export function useRecipeCatalogue() {
  return useQuery({ queryKey: catalogueKey, queryFn: () => services.catalogue() });
}

export type TileState = ServiceState | "unknown";

/** The probe of each recipe, by id. */
export function probesById(probes: readonly ServiceProbe[] | undefined): Map<string, ServiceProbe> {
  return new Map((probes ?? []).map((p) => [p.recipeId, p]));
}

export function recipeById(recipes: readonly RecipeInfo[] | undefined, id: string | null): RecipeInfo | undefined {
  return id === null ? undefined : recipes?.find((r) => r.id === id);
}

/** A system tool is always healthy; a recipe's state is unknown until its probe is loaded. */
export function tileState(tile: ServiceDefinition, probes: ReadonlyMap<string, ServiceProbe>): TileState {
  if (tile.recipeId === null) return "healthy";
  return probes.get(tile.recipeId)?.state ?? "unknown";
}

export const STATE_DOT: Record<TileState, string> = {
  unknown: "var(--ink-faint)",
  missing: "var(--line-strong)",
  installed: "var(--accent)",
  healthy: "var(--success)",
  unhealthy: "var(--danger)",
};

export const STATE_LABEL: Record<ServiceState, string> = {
  missing: "Not installed",
  installed: "Installed",
  healthy: "Healthy",
  unhealthy: "Unhealthy",
};

export const STATE_TONE: Record<ServiceState, Tone> = {
  missing: "neutral",
  installed: "accent",
  healthy: "success",
  unhealthy: "danger",
};
