// What the Services view shows: the tiles of a profile's pins, the add dialog's choices, and adding
// or uninstalling a tile.

import type { RecipeInfo, ServiceProbe } from "@/types/ipc";
import { definitionFromRecipe, SERVICE_CATALOG, serviceById, type ServiceDefinition } from "./catalog";

/** Each pinned id as a tile: the built-in one, else one made from its loaded recipe; other ids are skipped (they stay pinned). */
export function pinnedTiles(pinned: readonly string[], recipes: readonly RecipeInfo[] | undefined): ServiceDefinition[] {
  const byId = new Map((recipes ?? []).map((r) => [r.id, r]));
  const out: ServiceDefinition[] = [];
  for (const id of pinned) {
    const builtIn = serviceById(id);
    const recipe = byId.get(id);
    if (builtIn) out.push(builtIn);
    else if (recipe) out.push(definitionFromRecipe(recipe));
  }
  return out;
}

/** The add dialog's entries: unpinned built-in tiles in their order, then the other recipes in the catalogue's. */
export function addableTiles(pinned: readonly string[], recipes: readonly RecipeInfo[] | undefined): ServiceDefinition[] {
  const taken = new Set(pinned);
  const out = SERVICE_CATALOG.filter((d) => !taken.has(d.id));
  const listed = new Set(out.map((d) => d.id));
  for (const r of recipes ?? []) {
    if (taken.has(r.id) || listed.has(r.id)) continue;
    listed.add(r.id);
    out.push(definitionFromRecipe(r));
  }
  return out;
}

/**
 * Whether adding the tile installs first. Before the first probe answer nothing is known, so the view
 * waits for it (`probes` undefined) rather than installing a service that may be there already.
 */
export function addNeedsInstall(tile: ServiceDefinition, probes: readonly ServiceProbe[]): boolean {
  if (tile.recipeId === null) return false;
  const probe = probes.find((p) => p.recipeId === tile.recipeId);
  return !probe || probe.state === "missing";
}

export type AddBadge = { text: "System"; tone: "accent" } | { text: "Will install"; tone: "neutral" } | { text: "Installed"; tone: "success" };

export function addBadge(tile: ServiceDefinition, probes: ReadonlyMap<string, ServiceProbe>): AddBadge {
  if (tile.system) return { text: "System", tone: "accent" };
  const state = tile.recipeId === null ? undefined : probes.get(tile.recipeId)?.state;
  return !state || state === "missing" ? { text: "Will install", tone: "neutral" } : { text: "Installed", tone: "success" };
}
