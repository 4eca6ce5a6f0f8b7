// Creating and editing a deploy target: folders, excludes with a live preview, commands, units,
// an optional nginx site, release settings, and the exchange of targets as config files.

import { useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Field, Input, Label, Switch, Textarea } from "@/components/ui/controls";
import { copyText } from "@/lib/clipboard";
import { errorMessage } from "@/lib/ipc";
import { openFileDialog, saveFileDialog } from "@/lib/shell";
import { useSessionsStore } from "@/stores/sessions";
import { newId } from "@/features/inventory/store";
import { DEPLOY_AI_PROMPT, DEPLOY_AI_SKILL } from "./aiTexts";
import { CommandList } from "./CommandList";
import { LocalPreview } from "./LocalPreview";
import { addExclude, excludeLines, mergeExcludes, parseDeployConfig, saveDeployTarget, serializeDeployConfig, type DeployTarget } from "./model";
import { NginxSiteDialog } from "./NginxSiteDialog";
import { useDeployLocalPathsStore } from "./persisted";
import { inspectLocalProject } from "./projectHints";
import { RemoteFolderPicker } from "./RemoteFolderPicker";
import { deployCalls } from "./service";
import { applyConfig, applyHints, configFileName, configFromForm, formValid, initialTargetForm, onceAlreadyRan, targetChanges, type TargetForm } from "./targetForm";
import { UnitBindings } from "./UnitBindings";
import "./deploy.css";

export interface DeployTargetDialogProps {
  target?: DeployTarget;
  serverId: string;
  sessionId?: string | null;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

const CONFIG_FILTER = [{ name: "Kavrin deploy", extensions: ["json"] }];

const single = (picked: string | string[] | null): string | null => (Array.isArray(picked) ? (picked[0] ?? null) : picked);

export function DeployTargetDialog({ target, serverId, sessionId, open, onOpenChange }: DeployTargetDialogProps) {
  const [form, setForm] = useState<TargetForm>(() => initialTargetForm(target, target ? useDeployLocalPathsStore.getState().pathFor(target.id) : undefined));
  const [picking, setPicking] = useState(false);
  const [site, setSite] = useState(false);
  const username = useSessionsStore((s) => (sessionId ? (s.sessions[sessionId]?.snapshot.username ?? "") : ""));
  const set = <K extends keyof TargetForm>(key: K, v: TargetForm[K]) => setForm((f) => ({ ...f, [key]: v }));
  const lines = excludeLines(form.excludes);

  const chooseFolder = async () => {
    const folder = single(await openFileDialog({ title: "Folder to deploy", directory: true }))?.trim();
    if (!folder) return;
    const hints = await inspectLocalProject(folder);
    setForm((f) => applyHints(f, folder, hints, !target));
  };

  const loadConfig = async () => {
    const path = single(await openFileDialog({ title: "Load deploy config", filters: CONFIG_FILTER }));
    if (!path) return;
    try {
      const { text } = await deployCalls.readLocalText(path);
      const config = parseDeployConfig(text);
      setForm((f) => applyConfig(f, config));
      toast.success("Deploy config loaded");
    } catch (err) {
      toast.error(err instanceof Error && err.message ? err.message : errorMessage(err) || "Could not load that config");
    }
  };

  const saveConfig = async () => {
    const path = await saveFileDialog({ title: "Save deploy config", defaultPath: configFileName(form.name), filters: CONFIG_FILTER });
    if (!path) return;
    try {
      await deployCalls.writeLocalText(path, serializeDeployConfig(configFromForm(form)));
      toast.success("Deploy config saved");
    } catch (err) {
      toast.error(errorMessage(err));
    }
  };

  const saveSkill = async () => {
    const path = await saveFileDialog({ title: "Save Kavrin deploy skill", defaultPath: "SKILL.md", filters: [{ name: "Markdown", extensions: ["md"] }] });
    if (!path) return;
    try {
      await deployCalls.writeLocalText(path, DEPLOY_AI_SKILL);
      toast.success("Skill saved — drop it into your AI agent’s skills folder");
    } catch (err) {
      toast.error(errorMessage(err));
    }
  };

  const save = () => {
    if (!formValid(form)) return;
    const saved = saveDeployTarget(targetChanges(form, target, serverId, newId()));
    useDeployLocalPathsStore.getState().setPath(saved.id, form.localPath.trim());
    onOpenChange(false);
  };

  const ranOnce = onceAlreadyRan(target, form.hooks);
  const nginxLine = form.nginx
    ? `Ready from config: ${form.nginx.serverName || form.nginx.name} → ${form.nginx.mode === "static" ? (form.nginx.root ?? "") : form.nginx.proxyPass || form.proxyGuess}`
    : null;
  const remoteForNew = form.remotePath.trim() || "/srv/app";

  const footer = (
    <>
      <Button variant="ghost" onClick={() => onOpenChange(false)}>
        Cancel
      </Button>
      <Button variant="primary" disabled={!formValid(form)} onClick={save} data-testid="target-save">
        Save
      </Button>
    </>
  );
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        title={target ? "Edit deploy target" : "New deploy target"}
        description="A local folder, a path on the server, and the commands to run around the upload."
        width="lg"
        footer={footer}
        testId="target-dialog"
      >
        <div className="k-form">
          <div className="k-row">
            <Button size="sm" variant="secondary" onClick={() => void loadConfig()} data-testid="target-load-config">
              Load config
            </Button>
            <Button size="sm" variant="secondary" onClick={() => void saveConfig()} data-testid="target-save-config">
              Save config
            </Button>
            <Button size="sm" variant="ghost" onClick={() => void copyText(DEPLOY_AI_PROMPT, "Prompt copied — paste it into your AI agent")}>
              Copy AI prompt
            </Button>
            <Button size="sm" variant="ghost" onClick={() => void saveSkill()}>
              Download AI skill
            </Button>
          </div>
          <Field label="Name" htmlFor="target-name">
            <Input id="target-name" data-testid="target-name" placeholder="Production build" value={form.name} onChange={(e) => set("name", e.target.value)} />
          </Field>
          <Field label="Local folder" htmlFor="target-local" hint="On this computer. Other devices will be asked for their own copy of the project.">
            <div className="k-row">
              <Input id="target-local" data-testid="target-local" placeholder="/Users/me/projects/app" value={form.localPath} onChange={(e) => set("localPath", e.target.value)} />
              <Button size="sm" variant="ghost" onClick={() => void chooseFolder()}>
                Choose a folder
              </Button>
            </div>
          </Field>
          <Field
            label="Remote path"
            htmlFor="target-remote"
            hint={form.useReleases ? "The deploy root: releases land in releases/ and current points at the live one." : "Files are written straight into this directory."}
          >
            <div className="k-row">
              <Input id="target-remote" data-testid="target-remote" placeholder="/srv/app" value={form.remotePath} onChange={(e) => set("remotePath", e.target.value)} />
              {sessionId ? (
                <Button size="sm" variant="ghost" onClick={() => setPicking(true)}>
                  Browse remote folders
                </Button>
              ) : null}
            </div>
          </Field>
          <Field label="Exclude" htmlFor="target-excludes" hint="One glob per line. Click Exclude on a row below to add it. Generated data on the server is skipped unless you turn on delete.">
            <Textarea id="target-excludes" data-testid="target-excludes" rows={4} value={form.excludes} onChange={(e) => set("excludes", e.target.value)} />
          </Field>
          <div className="k-box">
            <div className="k-label">Files that will be copied</div>
            <LocalPreview localPath={form.localPath} excludes={lines} onExclude={(p) => set("excludes", addExclude(form.excludes.split("\n"), p).join("\n"))} />
          </div>
          <Field label="Commands" hint="Pre runs before the upload, post after. Once skips that row after the first successful deploy.">
            <CommandList value={form.hooks} onChange={(hooks) => set("hooks", hooks)} />
          </Field>
          {ranOnce ? (
            <Button size="sm" variant="secondary" disabled={form.forceOnce} onClick={() => set("forceOnce", true)}>
              {form.forceOnce ? "Once-only commands will run on the next deploy" : "Run once-only commands on the next deploy"}
            </Button>
          ) : null}
          <UnitBindings
            value={form.units}
            onChange={(units) => set("units", units)}
            sessionId={sessionId}
            hint="Restarted after a successful deploy, after the post-deploy commands and after switching current."
            create={{ targetName: form.name.trim() || "app", localPath: form.localPath, remotePath: remoteForNew, useReleases: form.useReleases, username }}
          />
          {sessionId ? (
            <div className="k-box">
              <div className="k-label">Nginx</div>
              <div className="k-field-hint">Optional reverse proxy or static site for this project.</div>
              {nginxLine ? (
                <div className="k-small" data-testid="target-nginx-ready">
                  {nginxLine}
                </div>
              ) : null}
              <Button size="sm" variant="secondary" onClick={() => setSite(true)} data-testid="target-create-site">
                Create site
              </Button>
            </div>
          ) : null}
          <div className="k-box">
            <div className="k-row">
              <Label>Releases with rollback</Label>
              <Switch checked={form.useReleases} onCheckedChange={(v) => set("useReleases", v)} label="Releases with rollback" testId="target-releases" />
            </div>
            <div className="k-field-hint">Each deploy writes a new directory and the current symlink is swapped only after the post-deploy commands succeed.</div>
            {form.useReleases ? (
              <Field label="Releases to keep" htmlFor="target-keep">
                <Input
                  id="target-keep"
                  type="number"
                  min={1}
                  max={50}
                  value={form.keepReleases}
                  onChange={(e) => set("keepReleases", Number.isFinite(e.target.valueAsNumber) ? e.target.valueAsNumber : 5)}
                />
              </Field>
            ) : null}
            <div className="k-row">
              <Label>Delete remote files that are gone locally</Label>
              <Switch checked={form.deleteRemoved} onCheckedChange={(v) => set("deleteRemoved", v)} label="Delete remote files that are gone locally" />
            </div>
            <div className="k-field-hint" data-testid="target-delete-hint">
              Excluded paths ({mergeExcludes(lines).join(", ")}) are never deleted. Off by default so logs and generated files next to the app stay put — and are not scanned.
            </div>
          </div>
        </div>
        {picking && sessionId ? (
          <RemoteFolderPicker sessionId={sessionId} initialPath={form.remotePath} open onOpenChange={(o) => !o && setPicking(false)} onSelect={(p) => set("remotePath", p)} />
        ) : null}
        {site && sessionId ? (
          <NginxSiteDialog
            sessionId={sessionId}
            remotePath={remoteForNew}
            useReleases={form.useReleases}
            initial={form.nginx}
            proxyPass={form.proxyGuess}
            open
            onOpenChange={(o) => !o && setSite(false)}
          />
        ) : null}
      </DialogContent>
    </Dialog>
  );
}
