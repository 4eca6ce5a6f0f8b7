// The sidebar's Deploy panel: the targets of the active session's server, their review, releases
// and edit dialogs, and the runs of that session.

import { History, Pencil, Plus, Rocket, Search, Trash2 } from "lucide-react";
import { lazy, Suspense, useEffect, useMemo, useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { EmptyState, Placeholder, Tooltip } from "@/components/ui/controls";
import { formatRelative } from "@/lib/format";
import { errorMessage } from "@/lib/ipc";
import { useDeployStore } from "@/stores/jobs";
import { useLoadState } from "@/stores/persist";
import { askConfirm } from "@/stores/prompts";
import { isLocalSession, useSessionsStore } from "@/stores/sessions";
import { useInventoryStore } from "@/features/inventory/store";
import { ensureSudoPasswordForSession } from "@/features/services/sudoPassword";
import { DeployReviewDialog } from "./DeployReviewDialog";
import { deleteDeployTarget, deployTargetsFor, effectiveLocalPath, getDeployTarget, recordSetup, type DeployTarget } from "./model";
import { useDeployLocalPathsStore } from "./persisted";
import { ReleasesDialog } from "./ReleasesDialog";
import { RunCard } from "./RunCard";
import { clearFinished, isTargetRunning, selectRuns } from "./runs";
import { startTargetDeploy } from "./startDeploy";
import "./deploy.css";

// The target dialog loads on first use.
const DeployTargetDialog = lazy(() => import("./DeployTargetDialog").then((m) => ({ default: m.DeployTargetDialog })));

type Open = { kind: "review" | "releases" | "edit"; target: DeployTarget } | { kind: "new" } | null;

function TargetRow({ target, running, onOpen }: { target: DeployTarget; running: boolean; onOpen: (o: Open) => void }) {
  const remove = async () => {
    const yes = await askConfirm({
      title: `Delete the deploy target “${target.name}”?`,
      description: `Nothing is removed from ${target.remotePath} on the server — only the target and its settings go.`,
      confirmLabel: "Delete target",
      destructive: true,
    });
    if (yes) deleteDeployTarget(target.id);
  };
  return (
    <li className="k-target-row" data-testid={`deploy-target-${target.id}`}>
      <div className="k-target-text" title={effectiveLocalPath(target)}>
        <div className="k-ellipsis k-target-name">{target.name}</div>
        <div className="k-mono k-small k-muted k-ellipsis">{target.remotePath}</div>
        <div className="k-small k-muted">Last deploy {formatRelative(target.lastDeployedAt)}</div>
      </div>
      <div className="k-target-actions">
        <Tooltip content="Review files">
          <Button size="icon-sm" variant="ghost" aria-label="Review files" onClick={() => onOpen({ kind: "review", target })}>
            <Search size={13} />
          </Button>
        </Tooltip>
        {target.useReleases ? (
          <Tooltip content="Releases">
            <Button size="icon-sm" variant="ghost" aria-label="Releases" onClick={() => onOpen({ kind: "releases", target })}>
              <History size={13} />
            </Button>
          </Tooltip>
        ) : null}
        <Tooltip content="Edit">
          <Button size="icon-sm" variant="ghost" aria-label="Edit" onClick={() => onOpen({ kind: "edit", target })}>
            <Pencil size={13} />
          </Button>
        </Tooltip>
        <Tooltip content="Delete">
          <Button size="icon-sm" variant="ghost" aria-label="Delete" onClick={() => void remove()}>
            <Trash2 size={13} />
          </Button>
        </Tooltip>
      </div>
      <Button size="sm" variant="primary" disabled={running} onClick={() => onOpen({ kind: "review", target })} data-testid="deploy-target-deploy">
        {running ? "Running" : "Deploy"}
      </Button>
    </li>
  );
}

export function DeployPanel() {
  const sessionId = useSessionsStore((s) => s.activeSessionId);
  const entry = useSessionsStore((s) => (s.activeSessionId ? s.sessions[s.activeSessionId] : undefined));
  const profileId = entry && !isLocalSession(entry) ? (entry.snapshot.profileId ?? null) : null;
  const loadState = useLoadState(useInventoryStore);
  const targetsMap = useInventoryStore((s) => s.deployTargets);
  useDeployLocalPathsStore((s) => s.byTarget);
  const targets = useMemo(() => deployTargetsFor(profileId, { ...useInventoryStore.getState(), deployTargets: targetsMap }), [profileId, targetsMap]);
  const byId = useDeployStore((s) => s.byId);
  const runs = useMemo(() => (sessionId ? selectRuns(byId, sessionId) : []), [byId, sessionId]);
  const [open, setOpen] = useState<Open>(null);

  // A run that ran the once-only commands stamps its target, so later deploys skip them.
  useEffect(() => {
    for (const r of runs) {
      if (r.status !== "completed" || !r.setupRan || !r.targetId) continue;
      const t = getDeployTarget(r.targetId);
      if (t && !t.setupCompletedAt) recordSetup(t.id);
    }
  }, [runs]);

  if (!sessionId || !profileId) {
    return (
      <div className="k-deploy-panel" data-testid="deploy-panel">
        <EmptyState icon={<Rocket size={22} />} title="Deploys need a connection" description="Connect to a saved server and its deploy targets appear here." />
      </div>
    );
  }

  const close = () => setOpen(null);
  return (
    <div className="k-deploy-panel" data-testid="deploy-panel">
      <div className="k-panel-header k-deploy-header">
        <span className="k-diff-heading">Targets</span>
        <Tooltip content="New deploy target">
          <Button size="icon-sm" variant="ghost" aria-label="New deploy target" data-testid="deploy-new-target" onClick={() => setOpen({ kind: "new" })}>
            <Plus size={14} />
          </Button>
        </Tooltip>
      </div>
      {loadState === "loading" ? (
        <Placeholder rows={3} />
      ) : targets.length === 0 ? (
        <EmptyState
          icon={<Rocket size={22} />}
          title="No deploy targets"
          description="Pair a local folder with a directory on this server, and push only what changed."
          action={
            <Button size="sm" onClick={() => setOpen({ kind: "new" })}>
              Add a target
            </Button>
          }
        />
      ) : (
        <ul className="k-target-list">
          {targets.map((t) => (
            <TargetRow key={t.id} target={t} running={isTargetRunning(runs, sessionId, t.remotePath, effectiveLocalPath(t))} onOpen={setOpen} />
          ))}
        </ul>
      )}
      {runs.length ? (
        <div className="k-runs" data-testid="deploy-runs">
          <div className="k-runs-head">
            <span className="k-diff-heading">Runs</span>
            <Button size="sm" variant="ghost" disabled={!runs.some((r) => useDeployStore.getState().isFinished(r))} onClick={() => void clearFinished().catch((e) => toast.error(errorMessage(e)))}>
              Clear
            </Button>
          </div>
          {runs.map((r) => (
            <RunCard key={r.id} run={r} />
          ))}
        </div>
      ) : null}
      {open?.kind === "review" ? (
        <DeployReviewDialog
          target={open.target}
          sessionId={sessionId}
          onClose={close}
          onDeploy={(t) => {
            startTargetDeploy(sessionId, t, ensureSudoPasswordForSession).then(
              (ok) => ok && close(),
              (err) => toast.error(errorMessage(err)),
            );
          }}
        />
      ) : null}
      {open?.kind === "releases" ? <ReleasesDialog target={open.target} sessionId={sessionId} onClose={close} /> : null}
      {open?.kind === "new" || open?.kind === "edit" ? (
        <Suspense fallback={null}>
          <DeployTargetDialog target={open.kind === "edit" ? open.target : undefined} serverId={profileId} sessionId={sessionId} open onOpenChange={(o) => !o && close()} />
        </Suspense>
      ) : null}
    </div>
  );
}
