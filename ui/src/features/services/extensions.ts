// The Extensions section's calls: the recipe packages stored in the recipes folder, and removing one.

import { catalogue } from "@/lib/ipc";
import type { InstalledPackage } from "@/types/ipc";

export const installedKey = ["catalogue", "installed"] as const;
export const remoteKey = ["catalogue", "remote"] as const;

export const listInstalledPackages = (): Promise<InstalledPackage[]> => catalogue.listInstalled();
export const removeInstalledPackage = (recipeId: string): Promise<null> => catalogue.remove(recipeId);

/** The one toast a sync ends with. */
export function syncToast(installed: number, failures: readonly string[]): { kind: "error" | "success" | "info"; text: string } {
  if (failures.length > 0) return { kind: "error", text: `Installed ${installed}; failed: ${failures[0]}` };
  if (installed > 0) return { kind: "success", text: `Installed ${installed} recipe(s)` };
  return { kind: "info", text: "No recipes in the catalogue" };
}
