// Starting a deploy of a target from any view (the panel, the palette, the assistant): the sudo
// password only when a system unit restarts, this device's folder, then the stamp on the target.

import { recordDeploy, requestForThisDevice, unitsFromTarget, unitsNeedSudo, type DeployTarget } from "./model";
import { deployCalls } from "./service";

/** The interface's sudo lookup; the caller hands it in (the services feature owns it). */
export type SudoLookup = (sessionId: string) => Promise<string | null>;

/** Resolves false when no local folder was chosen; rejects with the core's error. */
export async function startTargetDeploy(sessionId: string, target: DeployTarget, sudo: SudoLookup): Promise<boolean> {
  const sudoPassword = unitsNeedSudo(unitsFromTarget(target)) ? await sudo(sessionId) : null;
  const request = await requestForThisDevice(target, { sudoPassword });
  if (!request) return false;
  await deployCalls.start(sessionId, request);
  recordDeploy(target.id);
  return true;
}
