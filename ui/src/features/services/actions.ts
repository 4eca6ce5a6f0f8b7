// Starting an install or uninstall run for a recipe: the sudo password from the vault, the command,
// the neutral toast, and the probes refreshed. The run's progress is the Activity list's business.

import { toast } from "sonner";
import { errorMessage, services } from "@/lib/ipc";
import { queryClient } from "@/lib/queryClient";
import type { ServiceAction, ServiceRun } from "@/types/ipc";
import { probesKey } from "./queries";
import { ensureSudoPasswordForSession } from "./sudoPassword";

/** Starts the run; answers it, or null after an error toast. */
export async function startServiceRun(sessionId: string, recipeId: string, action: ServiceAction, name: string): Promise<ServiceRun | null> {
  try {
    const sudoPassword = await ensureSudoPasswordForSession(sessionId);
    const run = action === "install" ? await services.install(sessionId, recipeId, sudoPassword) : await services.uninstall(sessionId, recipeId, sudoPassword);
    toast(`${action === "install" ? "Installing" : "Removing"} ${name}…`);
    void queryClient.invalidateQueries({ queryKey: probesKey(sessionId) });
    return run;
  } catch (e) {
    toast.error(errorMessage(e));
    return null;
  }
}
