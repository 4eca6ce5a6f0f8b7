// The file manager's comparison of its local folder with its remote folder: what differs, an upload
// of the differences through the deploy engine, or the pair kept as a deploy target.

import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { EmptyState, Spinner } from "@/components/ui/controls";
import { basename } from "@/lib/format";
import { errorMessage } from "@/lib/ipc";
import { useSessionsStore } from "@/stores/sessions";
import type { DeployRequest } from "@/types/ipc";
import { DiffBody, diffCounts } from "./DiffBody";
import { DEFAULT_EXCLUDES, DEFAULT_KEEP_RELEASES, saveDeployTarget } from "./model";
import { deployCalls } from "./service";
import "./deploy.css";

export interface CompareDialogProps {
  sessionId: string;
  localPath: string;
  remotePath: string;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

/** An upload of what differs: the paths as they are, the default excludes, nothing run around it. */
export function plainRequest(localPath: string, remotePath: string): DeployRequest {
  return {
    localPath,
    remotePath,
    excludes: [],
    releases: false,
    keepReleases: DEFAULT_KEEP_RELEASES,
    deleteRemoved: false,
    postCommand: null,
    postCommands: [],
    setupCommands: [],
    preCommands: [],
    postOnceCommands: [],
    runSetup: false,
    restartUnit: false,
  };
}

function CompareBody({ sessionId, localPath, remotePath, onClose }: Omit<CompareDialogProps, "open" | "onOpenChange"> & { onClose: () => void }) {
  const profileId = useSessionsStore((s) => s.sessions[sessionId]?.snapshot.profileId ?? null);
  const [starting, setStarting] = useState(false);
  const query = useQuery({
    queryKey: ["files-compare", sessionId, localPath, remotePath],
    queryFn: () => deployCalls.compare(sessionId, localPath, remotePath),
    enabled: !!localPath && !!remotePath,
    staleTime: 0,
    refetchOnMount: "always",
    retry: false,
  });
  const diff = query.data;
  const counts = diff ? diffCounts(diff) : null;
  const toUpload = counts ? counts.added + counts.changed : 0;

  const upload = async () => {
    setStarting(true);
    try {
      await deployCalls.start(sessionId, plainRequest(localPath, remotePath));
      toast.success(toUpload === 1 ? "Uploading 1 file" : `Uploading ${toUpload} files`, { description: "Progress is in the Deploy panel." });
      onClose();
    } catch (err) {
      toast.error("Could not start the upload", { description: errorMessage(err) });
    } finally {
      setStarting(false);
    }
  };

  const saveTarget = () => {
    if (!profileId) {
      toast.error("This session has no saved server to attach a deploy target to.");
      return;
    }
    const base = localPath.replace(/[/\\]+$/, "") ? basename(localPath) : "";
    saveDeployTarget({
      server: profileId,
      name: base || "Deploy",
      localPath,
      remotePath,
      excludes: [...DEFAULT_EXCLUDES],
      postCommand: "",
      setupCommands: [],
      setupOnce: true,
      setupCompletedAt: null,
      hooks: [],
      systemdUnit: "",
      systemdScope: "system",
      restartAfterDeploy: false,
      systemdUnits: [],
      useReleases: false,
      keepReleases: DEFAULT_KEEP_RELEASES,
      deleteRemoved: false,
    });
    toast.success(`Saved ${base || localPath} to Deploy`, { description: "Edit its excludes and post-command in the Deploy panel." });
    onClose();
  };

  let body;
  if (!localPath) {
    body = <EmptyState title="Open a local folder first" description="Turn on the local pane and navigate to the folder you want to compare." />;
  } else if (query.isPending || (query.isFetching && !diff)) {
    body = (
      <div className="k-deploy-busy">
        <Spinner /> Hashing both trees…
      </div>
    );
  } else if (query.isError && !diff) {
    body = (
      <EmptyState
        title="Could not compare"
        description={errorMessage(query.error)}
        action={
          <Button size="sm" onClick={() => void query.refetch()}>
            Try again
          </Button>
        }
      />
    );
  } else if (diff) {
    body = <DiffBody diff={diff} />;
  }

  const footer = (
    <>
      <Button variant="ghost" onClick={onClose}>
        Close
      </Button>
      <Button variant="secondary" disabled={!diff || !profileId} onClick={saveTarget} data-testid="compare-save-target">
        Save as deploy target
      </Button>
      <Button variant="primary" disabled={toUpload === 0 || starting} onClick={() => void upload()} data-testid="compare-upload">
        {starting ? <Spinner /> : null}
        Upload the differences
      </Button>
    </>
  );
  return (
    <DialogContent title="Compare directories" description={`${localPath || "—"}  ⇄  ${remotePath || "—"}`} width="lg" footer={footer} testId="compare-dialog">
      {body}
    </DialogContent>
  );
}

export function CompareDialog({ open, onOpenChange, ...rest }: CompareDialogProps) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      {open ? <CompareBody {...rest} onClose={() => onOpenChange(false)} /> : null}
    </Dialog>
  );
}
