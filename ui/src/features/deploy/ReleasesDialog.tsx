// A release target's releases on the server, and switching the current link back to one of them,
// with the restart its bound units need to load the switched code.

import { useQuery } from "@tanstack/react-query";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Badge, Spinner } from "@/components/ui/controls";
import { formatTimestamp } from "@/lib/format";
import { errorMessage } from "@/lib/ipc";
import { queryClient } from "@/lib/queryClient";
import { askConfirm, askConfirmAnswer } from "@/stores/prompts";
import { ensureSudoPasswordForSession } from "@/features/services/sudoPassword";
import { unitsFromTarget, unitsNeedSudo, unitsToRestart, type DeployTarget, type SystemdBinding } from "./model";
import { deployCalls } from "./service";

export const releasesKey = (sessionId: string, remotePath: string) => ["deploy-releases", sessionId, remotePath];

/** Asks before switching; with bound units, whether to restart them too. null: not now. */
async function askActivate(name: string, units: SystemdBinding[]): Promise<{ restart: boolean } | null> {
  if (units.length === 0) {
    const yes = await askConfirm({ title: `Activate ${name}?`, description: "The current link will point at this release.", confirmLabel: "Activate" });
    return yes ? { restart: false } : null;
  }
  const list = units.map((u) => u.unit).join(", ");
  const answer = await askConfirmAnswer({
    title: `Activate ${name}?`,
    description: `Running services keep the code they loaded until they restart. Restart ${list} after switching?`,
    confirmLabel: "Activate and restart",
    alwaysLabel: "Activate only",
  });
  if (answer === false) return null;
  return { restart: answer === "once" };
}

async function restartUnits(sessionId: string, units: SystemdBinding[]): Promise<string[]> {
  const sudo = unitsNeedSudo(units.map((u) => ({ ...u, restart: true }))) ? await ensureSudoPasswordForSession(sessionId) : null;
  const failed: string[] = [];
  for (const u of units) {
    try {
      await deployCalls.restartUnit(sessionId, u.unit, u.scope, u.scope === "system" ? sudo : null);
    } catch (err) {
      failed.push(`${u.unit}: ${errorMessage(err)}`);
    }
  }
  return failed;
}

export function ReleasesDialog({ target, sessionId, onClose }: { target: DeployTarget; sessionId: string; onClose: () => void }) {
  const key = releasesKey(sessionId, target.remotePath);
  const query = useQuery({ queryKey: key, queryFn: () => deployCalls.releases(sessionId, target.remotePath), retry: false });

  const activate = async (name: string) => {
    const units = unitsToRestart(unitsFromTarget(target));
    const choice = await askActivate(name, units);
    if (!choice) return;
    try {
      await deployCalls.rollback(sessionId, target.remotePath, name);
    } catch (err) {
      toast.error(errorMessage(err));
      return;
    }
    void queryClient.invalidateQueries({ queryKey: key });
    if (choice.restart) {
      const failed = await restartUnits(sessionId, units);
      if (failed.length) toast.error(`Switched to ${name}, but a restart failed`, { description: failed.join("\n") });
      else toast.success(`Now serving ${name}`);
    } else if (units.length) {
      toast.success(`Switched current to ${name}`, { description: "Running services keep the code they loaded until they restart." });
    } else {
      toast.success(`Now serving ${name}`);
    }
    onClose();
  };

  let body;
  if (query.isPending) body = <Spinner />;
  else if (query.isError) body = <div className="k-danger-text">{errorMessage(query.error)}</div>;
  else if (query.data.length === 0) body = <div className="k-muted">No releases under {target.remotePath}/releases yet. Deploy once with releases enabled.</div>;
  else
    body = (
      <ul className="k-release-list">
        {query.data.map((r) => (
          <li key={r.name} className="k-release-row" data-testid={`release-${r.name}`}>
            <span className="k-mono">{r.name}</span>
            <span className="k-small k-muted">{r.createdAt ? formatTimestamp(r.createdAt) : "—"}</span>
            {r.isCurrent ? (
              <Badge tone="success">current</Badge>
            ) : (
              <Button size="sm" onClick={() => void activate(r.name)}>
                Activate
              </Button>
            )}
          </li>
        ))}
      </ul>
    );
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent title={`Releases — ${target.name}`} description="Switching is instant: the files are already on the server." testId="releases-dialog">
        {body}
      </DialogContent>
    </Dialog>
  );
}
