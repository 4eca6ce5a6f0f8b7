// The GitHub tab: git on the server, its working copies (one card each) and the clone dialog.

import { useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { EmptyState, Placeholder, Spinner } from "@/components/ui/controls";
import { useInventoryStore } from "@/features/inventory/store";
import { errorMessage } from "@/lib/ipc";
import { queryClient } from "@/lib/queryClient";
import { useHydrated } from "@/stores/persist";
import { ensureSudoPasswordForSession } from "../sudoPassword";
import { CheckoutCard } from "./CheckoutCard";
import { git, gitCheckoutsFor, gitProbeKey, useGitProbe } from "./checkouts";
import { CloneRepoDialog } from "./CloneRepoDialog";
import "../tabs.css";

export function GitHubTab({ sessionId, profileId }: { sessionId: string; profileId: string }) {
  const probe = useGitProbe(sessionId);
  const loaded = useHydrated(useInventoryStore);
  const gitCheckouts = useInventoryStore((s) => s.gitCheckouts);
  const checkouts = gitCheckoutsFor(profileId, { ...useInventoryStore.getState(), gitCheckouts });
  const [installing, setInstalling] = useState(false);
  const [cloneOpen, setCloneOpen] = useState(false);
  const [cloneMount, setCloneMount] = useState(0);
  const missing = probe.data?.installed === false;

  const install = async () => {
    setInstalling(true);
    try {
      await git.install(sessionId, await ensureSudoPasswordForSession(sessionId));
      toast.success("git is installed");
      void queryClient.invalidateQueries({ queryKey: gitProbeKey(sessionId) });
    } catch (err) {
      toast.error("Could not install git", { description: errorMessage(err) });
    } finally {
      setInstalling(false);
    }
  };

  return (
    <div className="k-svc" data-testid="github-tab">
      <div className="k-svc-header k-git-header">
        <div className="k-git-intro">
          <p className="k-svc-sub k-git-explain">
            Clone onto the server with a per-repo deploy key, then pull --ff-only after you push. Local edits on the server block a pull until they are committed or stashed.
          </p>
          {probe.isPending ? (
            <span className="k-svc-sub" data-testid="git-probe"><Spinner size={12} /> Checking git…</span>
          ) : probe.data?.installed ? (
            <span className="k-svc-sub k-svc-mono" data-testid="git-probe">{probe.data.version}</span>
          ) : (
            <span className="k-git-warning" data-testid="git-probe">git is not installed on this server.</span>
          )}
        </div>
        <div className="k-svc-actions">
          {missing ? (
            <Button size="sm" disabled={installing} onClick={() => void install()} data-testid="git-install">Install git</Button>
          ) : null}
          <Button
            size="sm"
            variant="primary"
            disabled={missing}
            onClick={() => {
              setCloneMount((n) => n + 1);
              setCloneOpen(true);
            }}
            data-testid="git-clone"
          >
            Clone
          </Button>
        </div>
      </div>
      {!loaded ? (
        <Placeholder rows={3} />
      ) : checkouts.length === 0 ? (
        <EmptyState title="No checkouts yet" description="Clone a GitHub or GitLab repository onto this server. Private repos get a deploy key you add once." />
      ) : (
        <ul className="k-git-list" data-testid="git-checkouts">
          {checkouts.map((c) => (
            <CheckoutCard key={c.id} sessionId={sessionId} checkout={c} />
          ))}
        </ul>
      )}
      {cloneOpen ? <CloneRepoDialog key={cloneMount} sessionId={sessionId} profileId={profileId} open onOpenChange={setCloneOpen} /> : null}
    </div>
  );
}
