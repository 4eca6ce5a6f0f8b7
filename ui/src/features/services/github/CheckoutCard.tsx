// One working copy of the GitHub tab: its state on the server, pull (and restart its units), restart,
// the deploy key, the units it restarts, and forgetting the record.

import { useState } from "react";
import { FolderOpen, KeyRound, Trash2 } from "lucide-react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Badge, Spinner, Textarea } from "@/components/ui/controls";
import { UnitBindings } from "@/features/deploy/UnitBindings";
import { useSessionFilesStore } from "@/features/files/sessionFiles";
import { copyText } from "@/lib/clipboard";
import { formatRelative } from "@/lib/format";
import { errorMessage } from "@/lib/ipc";
import { openExternalUrl } from "@/lib/links";
import { queryClient } from "@/lib/queryClient";
import { askConfirm } from "@/stores/prompts";
import { useSessionsStore } from "@/stores/sessions";
import {
  deleteGitCheckout,
  git,
  githubDeployKeyUrl,
  gitInspectKey,
  recordPull,
  restartPlan,
  restartSudo,
  saveGitCheckout,
  shortCommit,
  useGitInspect,
  type GitCheckout,
} from "./checkouts";

interface KeyDialog {
  publicKey: string;
  pageUrl: string | null;
}

export function CheckoutCard({ sessionId, checkout }: { sessionId: string; checkout: GitCheckout }) {
  const inspect = useGitInspect(sessionId, checkout.remotePath);
  const username = useSessionsStore((s) => s.sessions[sessionId]?.snapshot.username ?? "");
  const [busy, setBusy] = useState(false);
  const [keyDialog, setKeyDialog] = useState<KeyDialog | null>(null);
  const plan = restartPlan(checkout.systemdUnits ?? []);

  const guarded = async (failure: string, body: () => Promise<void>) => {
    setBusy(true);
    try {
      await body();
    } catch (err) {
      toast.error(failure, { description: errorMessage(err) });
    } finally {
      setBusy(false);
    }
  };
  const pull = (restart: boolean) =>
    guarded("Could not update the working copy", async () => {
      try {
        const result = await git.pull(sessionId, checkout.remotePath);
        // Recorded before any restart: a pull that happened stays recorded when the restart fails.
        recordPull(checkout.id);
        if (restart && plan.units.length > 0) {
          await git.restartUnits(sessionId, plan.units, await restartSudo(sessionId, plan.needsSudo));
          toast.success(`Pulled ${result.inspect.branch} and restarted ${plan.units.length} unit(s)`);
        } else {
          toast.success(`Pulled ${result.inspect.branch} @ ${shortCommit(result.inspect.commit)}`);
        }
      } finally {
        void queryClient.invalidateQueries({ queryKey: gitInspectKey(sessionId, checkout.remotePath) });
      }
    });
  const restart = () =>
    guarded("Could not restart the services", async () => {
      const names = await git.restartUnits(sessionId, plan.units, await restartSudo(sessionId, plan.needsSudo));
      toast.success(`Restarted ${names.join(", ")}`);
    });
  const showKey = () =>
    guarded("Could not read the deploy key", async () => {
      const publicKey = await git.publicKey(sessionId, checkout.keyAlias);
      // The page comes from the core's reading of the URL, never from editing the stored text.
      const remote = await git.parseUrl(checkout.repoUrl).catch(() => null);
      setKeyDialog({ publicKey, pageUrl: githubDeployKeyUrl(remote?.deployKeyUrl) });
    });
  const openFolder = () => {
    useSessionFilesStore.getState().setCurrentPath(sessionId, checkout.remotePath);
    useSessionsStore.getState().setView(sessionId, "terminal");
  };
  const forget = async () => {
    const ok = await askConfirm({
      title: `Forget “${checkout.name}”?`,
      description: `The files in ${checkout.remotePath} stay on the server. Only this checkout record is removed.`,
      confirmLabel: "Forget checkout",
      destructive: true,
    });
    if (ok) deleteGitCheckout(checkout.id);
  };

  const state = inspect.data;
  return (
    <li className="k-git-card" data-testid="git-checkout" data-path={checkout.remotePath}>
      <div className="k-svc-row-title">
        <span className="k-svc-name">{checkout.name}</span>
        <Badge tone={checkout.privateRepo ? "neutral" : "success"}>{checkout.privateRepo ? "private" : "public"}</Badge>
        {state?.dirty ? <Badge tone="warning">dirty</Badge> : null}
        <Button variant="ghost" size="icon-sm" className="k-git-forget" aria-label="Forget checkout" title="Forget checkout" onClick={() => void forget()}>
          <Trash2 size={14} />
        </Button>
      </div>
      <div className="k-svc-mono k-svc-sub" title={checkout.remotePath}>{checkout.remotePath}</div>
      <div className="k-svc-sub">{checkout.repoUrl}</div>
      <div className="k-git-state" data-testid="git-state">
        {inspect.isPending ? (
          <Spinner size={12} />
        ) : inspect.isError ? (
          <span className="k-git-error">{errorMessage(inspect.error)}</span>
        ) : state ? (
          <span className="k-svc-mono">
            {`${state.branch} · ${shortCommit(state.commit)} · ${state.subject}`}
            {state.behind ? ` · ${state.behind} behind` : ""}
            {state.ahead ? ` · ${state.ahead} ahead` : ""}
          </span>
        ) : null}
      </div>
      <div className="k-svc-sub" data-testid="git-last-pull">Last pull {formatRelative(checkout.lastPulledAt)}</div>
      <div className="k-git-actions">
        <Button size="sm" disabled={busy} onClick={() => void pull(false)} data-testid="git-pull">Pull</Button>
        <Button size="sm" disabled={busy} onClick={() => void pull(true)} data-testid="git-pull-restart">Pull &amp; restart</Button>
        <Button size="sm" variant="ghost" disabled={busy || plan.units.length === 0} onClick={() => void restart()} data-testid="git-restart">Restart</Button>
        <Button size="sm" variant="ghost" onClick={openFolder} data-testid="git-open-folder">
          <FolderOpen size={14} /> Open folder
        </Button>
        {checkout.keyAlias ? (
          <Button size="sm" variant="ghost" disabled={busy} onClick={() => void showKey()} data-testid="git-deploy-key">
            <KeyRound size={14} /> Deploy key
          </Button>
        ) : null}
      </div>
      <UnitBindings
        value={checkout.systemdUnits ?? []}
        onChange={(systemdUnits) => saveGitCheckout({ id: checkout.id, systemdUnits })}
        sessionId={sessionId}
        hint="Restarted after Pull & restart, or from Restart."
        create={{ targetName: checkout.name, localPath: "", remotePath: checkout.remotePath, useReleases: false, username }}
      />
      {keyDialog ? (
        <Dialog open onOpenChange={(open) => !open && setKeyDialog(null)}>
          <DialogContent
            title="Deploy key"
            description="Read-only. Add it under the repository Deploy keys if this machine cannot pull."
            testId="git-key-dialog"
            footer={
              <>
                <Button variant="ghost" onClick={() => setKeyDialog(null)}>Close</Button>
                <Button onClick={() => void copyText(keyDialog.publicKey, "Public key copied")}>Copy</Button>
                {keyDialog.pageUrl ? (
                  <Button variant="primary" onClick={() => void openExternalUrl(keyDialog.pageUrl!)} data-testid="git-open-github">Open GitHub</Button>
                ) : null}
              </>
            }
          >
            <Textarea className="k-svc-mono" readOnly rows={4} value={keyDialog.publicKey} aria-label="Public key" />
          </DialogContent>
        </Dialog>
      ) : null}
    </li>
  );
}
