// Cloning a repository onto the server: a public one over https, a private one through a deploy key
// prepared on the server first; the new checkout is saved in the inventory.

import { useState } from "react";
import { FolderOpen } from "lucide-react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Field, Input, Switch, Textarea } from "@/components/ui/controls";
import { RemoteFolderPicker } from "@/features/deploy/RemoteFolderPicker";
import { UnitBindings } from "@/features/deploy/UnitBindings";
import type { SystemdBinding } from "@/features/deploy/model";
import { copyText } from "@/lib/clipboard";
import { basename } from "@/lib/format";
import { errorMessage } from "@/lib/ipc";
import { openExternalUrl } from "@/lib/links";
import { useSessionsStore } from "@/stores/sessions";
import type { GitDeployKey, GitRemote } from "@/types/ipc";
import { cleanDestination, git, GITHUB_HOST, githubDeployKeyUrl, pickedDestination, saveGitCheckout, shortCommit } from "./checkouts";

export interface CloneRepoDialogProps {
  sessionId: string;
  profileId: string;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

export function CloneRepoDialog({ sessionId, profileId, open, onOpenChange }: CloneRepoDialogProps) {
  const username = useSessionsStore((s) => s.sessions[sessionId]?.snapshot.username ?? "");
  const [url, setUrl] = useState("");
  const [remote, setRemote] = useState<GitRemote | null>(null);
  const [destination, setDestination] = useState("");
  const [branch, setBranch] = useState("");
  const [privateRepo, setPrivateRepo] = useState(false);
  const [key, setKey] = useState<GitDeployKey | null>(null);
  const [units, setUnits] = useState<SystemdBinding[]>([]);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [busy, setBusy] = useState(false);

  const trimmedUrl = url.trim();
  const dest = cleanDestination(destination);
  const destBase = dest && dest !== "/" ? basename(dest) : "";
  const canClone = trimmedUrl !== "" && dest.startsWith("/") && !busy && (!privateRepo || key !== null);
  const keyPage = githubDeployKeyUrl(key?.deployKeyUrl);

  const readUrl = async () => {
    if (!trimmedUrl) return setRemote(null);
    try {
      const parsed = await git.parseUrl(trimmedUrl);
      setRemote(parsed);
      setDestination((d) => (d.trim() ? d : `/srv/${parsed.repo}`));
    } catch {
      // The clone itself reports a URL it cannot use.
      setRemote(null);
    }
  };
  const prepareKey = async () => {
    setBusy(true);
    try {
      const prepared = await git.prepareKey(sessionId, trimmedUrl, null);
      setKey(prepared);
      setRemote(prepared.remote);
      toast.success("Deploy key is on the server");
    } catch (err) {
      toast.error("Could not create a deploy key", { description: errorMessage(err) });
    } finally {
      setBusy(false);
    }
  };
  const clone = async () => {
    setBusy(true);
    try {
      const answer = await git.clone(sessionId, { repoUrl: trimmedUrl, destination: dest, branch: branch.trim(), privateRepo, alias: key?.alias ?? null });
      const saved = saveGitCheckout({
        server: profileId,
        name: remote?.repo || destBase || "Repository",
        repoUrl: trimmedUrl,
        remotePath: dest,
        branch: answer.branch || branch.trim() || "main",
        privateRepo,
        keyAlias: key?.alias ?? "",
        systemdUnits: units,
      });
      toast.success(`Cloned ${saved.branch} @ ${shortCommit(answer.commit)}`);
      onOpenChange(false);
    } catch (err) {
      toast.error("Could not clone the repository", { description: errorMessage(err) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        title="Clone a repository"
        description="The working copy lives on the server. A private repo gets a read-only deploy key that never leaves that machine."
        width="lg"
        testId="git-clone-dialog"
        footer={
          <>
            <Button variant="ghost" onClick={() => onOpenChange(false)}>Cancel</Button>
            <Button variant="primary" disabled={!canClone} onClick={() => void clone()} data-testid="git-clone-submit">Clone</Button>
          </>
        }
      >
        <div className="k-svc-form">
          <Field label="Repository URL" htmlFor="git-url" hint={`https://${GITHUB_HOST}/owner/repo or git@${GITHUB_HOST}:owner/repo.git`}>
            <Input
              id="git-url"
              className="k-svc-mono"
              value={url}
              spellCheck={false}
              placeholder={`https://${GITHUB_HOST}/owner/repo.git`}
              onChange={(e) => {
                setUrl(e.target.value);
                setKey(null);
              }}
              onBlur={() => void readUrl()}
            />
          </Field>
          <Field label="Destination on the server" htmlFor="git-dest" hint="The directory that will become the working copy. It must be empty or missing.">
            <div className="k-svc-form-row">
              <Input id="git-dest" className="k-svc-mono" value={destination} spellCheck={false} placeholder="/srv/app" onChange={(e) => setDestination(e.target.value)} />
              <Button variant="ghost" size="icon-sm" aria-label="Browse remote folders" title="Browse remote folders" onClick={() => setPickerOpen(true)}>
                <FolderOpen size={14} />
              </Button>
            </div>
          </Field>
          <Field label="Branch" htmlFor="git-branch" hint="Leave empty to use the repository default.">
            <Input id="git-branch" value={branch} spellCheck={false} placeholder="main" onChange={(e) => setBranch(e.target.value)} />
          </Field>
          <div>
            <Switch
              checked={privateRepo}
              label="Private repository"
              testId="git-private"
              onCheckedChange={(on) => {
                setPrivateRepo(on);
                if (!on) setKey(null);
              }}
            />
            <p className="k-svc-sub k-git-explain">
              An ed25519 deploy key and an SSH Host alias are created on the server for this repository. Add the public key on GitHub, then clone.
            </p>
          </div>
          {privateRepo ? (
            <div className="k-svc-https" data-testid="git-key-box">
              {key === null ? (
                <Button disabled={trimmedUrl === "" || busy} onClick={() => void prepareKey()} data-testid="git-generate-key">Generate deploy key</Button>
              ) : (
                <>
                  <Field label="Public key" htmlFor="git-public-key">
                    <Textarea id="git-public-key" className="k-svc-mono" readOnly rows={3} value={key.publicKey} />
                  </Field>
                  <div className="k-svc-form-row">
                    <Button onClick={() => void copyText(key.publicKey, "Public key copied")}>Copy public key</Button>
                    {keyPage ? (
                      <Button variant="primary" onClick={() => void openExternalUrl(keyPage)} data-testid="git-add-key">Add deploy key on GitHub</Button>
                    ) : (
                      <span className="k-svc-sub">Add this key in the repository's Deploy keys settings, then clone.</span>
                    )}
                  </div>
                </>
              )}
            </div>
          ) : null}
          <UnitBindings
            value={units}
            onChange={setUnits}
            sessionId={sessionId}
            hint="Optional. Restarted after a successful pull."
            create={{ targetName: remote?.repo || destBase || "app", localPath: "", remotePath: dest || "/srv/app", useReleases: false, username }}
          />
        </div>
        <RemoteFolderPicker
          sessionId={sessionId}
          initialPath={dest || "/"}
          open={pickerOpen}
          onOpenChange={setPickerOpen}
          onSelect={(folder) => setDestination(pickedDestination(folder, remote?.repo))}
        />
      </DialogContent>
    </Dialog>
  );
}
