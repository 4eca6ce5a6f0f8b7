// A new systemd service filled in from a deploy target, created on the server and bound to it.

import { useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Field, Input, Label, Select, Switch, Textarea } from "@/components/ui/controls";
import { parentPath } from "@/lib/format";
import { errorMessage } from "@/lib/ipc";
import type { UnitTemplate } from "@/types/ipc";
import { ensureSudoPasswordForSession } from "@/features/services/sudoPassword";
import { slugUnitName, workingDirectory, type BindingScope } from "./model";
import { inspectLocalProject } from "./projectHints";
import { RemoteFolderPicker } from "./RemoteFolderPicker";
import { deployCalls } from "./service";

export interface SystemdServiceDialogProps {
  sessionId: string;
  targetName: string;
  localPath: string;
  remotePath: string;
  useReleases: boolean;
  username: string;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onCreated: (unit: string, scope: BindingScope) => void;
}

export interface ServiceForm {
  name: string;
  description: string;
  execStart: string;
  workingDirectory: string;
  user: string;
  scope: BindingScope;
  serviceType: string;
  restart: string;
  group: string;
  environmentFile: string;
  environment: string;
  after: string;
  wantedBy: string;
  extraService: string;
  enable: boolean;
  start: boolean;
}

export function initialServiceForm(p: Pick<SystemdServiceDialogProps, "targetName" | "remotePath" | "useReleases" | "username">): ServiceForm {
  const work = workingDirectory(p.remotePath, p.useReleases);
  const name = slugUnitName(p.targetName);
  return {
    name,
    description: p.targetName.trim() || name,
    execStart: `${work}/start.sh`,
    workingDirectory: work,
    user: p.username,
    scope: "system",
    serviceType: "simple",
    restart: "on-failure",
    group: "",
    environmentFile: "",
    environment: "",
    after: "network.target",
    wantedBy: "",
    extraService: "",
    enable: true,
    start: true,
  };
}

const orNull = (v: string): string | null => v.trim() || null;

export function templateFromForm(f: ServiceForm): UnitTemplate {
  const system = f.scope === "system";
  return {
    name: f.name.trim(),
    description: f.description.trim() || f.name.trim(),
    workingDirectory: orNull(f.workingDirectory),
    execStart: f.execStart.trim(),
    user: system ? orNull(f.user) : null,
    environmentFile: orNull(f.environmentFile),
    restart: f.restart,
    ...(f.wantedBy.trim() ? { wantedBy: f.wantedBy.trim() } : {}),
    serviceType: f.serviceType,
    group: orNull(f.group),
    environment: f.environment
      .split("\n")
      .map((l) => l.trim())
      .filter(Boolean),
    ...(f.after.trim() ? { after: f.after.trim() } : {}),
    ...(f.extraService.trim() ? { extraService: f.extraService.trim() } : {}),
    enable: f.enable,
    start: f.start,
    scope: f.scope,
  };
}

/** Where the unit file will be written: the user manager reads its own folder. */
export const unitPathHint = (scope: BindingScope): string =>
  scope === "user" ? "Written as ~/.config/systemd/user/<name>.service" : "Written as /etc/systemd/system/<name>.service";

const opts = (list: string[]) => list.map((v) => ({ value: v, label: v }));

export function SystemdServiceDialog(props: SystemdServiceDialogProps) {
  const { sessionId, localPath, open, onOpenChange, onCreated } = props;
  const [form, setForm] = useState<ServiceForm>(() => initialServiceForm(props));
  const [details, setDetails] = useState(false);
  const [busy, setBusy] = useState(false);
  const [picker, setPicker] = useState<"exec" | "work" | null>(null);
  const set = <K extends keyof ServiceForm>(key: K, v: ServiceForm[K]) => setForm((f) => ({ ...f, [key]: v }));
  const work = workingDirectory(props.remotePath, props.useReleases);
  const system = form.scope === "system";

  const guess = async () => {
    const hints = await inspectLocalProject(localPath);
    set("execStart", hints.execStart(work));
  };

  const createUnit = async () => {
    setBusy(true);
    try {
      const sudo = system ? await ensureSudoPasswordForSession(sessionId) : null;
      const unit = await deployCalls.createUnit(sessionId, templateFromForm(form), sudo);
      toast.success(`Installed ${unit}`);
      onCreated(unit, form.scope);
      onOpenChange(false);
    } catch (err) {
      toast.error("Could not create the service", { description: errorMessage(err) });
    } finally {
      setBusy(false);
    }
  };

  const footer = (
    <>
      <Button variant="ghost" onClick={() => onOpenChange(false)}>
        Cancel
      </Button>
      <Button variant="primary" disabled={!form.name.trim() || !form.execStart.trim() || busy} onClick={() => void createUnit()} data-testid="service-create">
        Create & bind
      </Button>
    </>
  );
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        title="Create systemd service"
        description="Filled from this deploy target. Open details only if you need to change Type, environment, or the unit body."
        footer={footer}
        testId="service-dialog"
      >
        <div className="k-form">
          <Field label="Name" htmlFor="svc-name" hint={unitPathHint(form.scope)}>
            <Input id="svc-name" data-testid="service-name" value={form.name} onChange={(e) => set("name", e.target.value)} />
          </Field>
          <Field label="Scope">
            <Select
              value={form.scope}
              onValueChange={(v) => set("scope", v === "user" ? "user" : "system")}
              options={[
                { value: "system", label: "system (needs sudo)" },
                { value: "user", label: "user" },
              ]}
              label="Scope"
            />
          </Field>
          <Field label="Description" htmlFor="svc-desc">
            <Input id="svc-desc" value={form.description} onChange={(e) => set("description", e.target.value)} />
          </Field>
          <Field label="ExecStart" htmlFor="svc-exec" hint="The process systemd should keep running. Guess from the local folder if you are unsure.">
            <div className="k-row">
              <Input id="svc-exec" data-testid="service-exec" value={form.execStart} onChange={(e) => set("execStart", e.target.value)} />
              <Button size="sm" variant="ghost" title="Browse the server for the executable" onClick={() => setPicker("exec")}>
                Browse
              </Button>
              <Button size="sm" variant="ghost" onClick={() => void guess()}>
                Guess
              </Button>
            </div>
          </Field>
          <Field label="Working directory" htmlFor="svc-work">
            <div className="k-row">
              <Input id="svc-work" data-testid="service-work" value={form.workingDirectory} onChange={(e) => set("workingDirectory", e.target.value)} />
              <Button size="sm" variant="ghost" title="Browse the server for the working directory" onClick={() => setPicker("work")}>
                Browse
              </Button>
            </div>
          </Field>
          {system ? (
            <Field label="User" htmlFor="svc-user">
              <Input id="svc-user" value={form.user} onChange={(e) => set("user", e.target.value)} />
            </Field>
          ) : null}
          <Button size="sm" variant="link" onClick={() => setDetails((d) => !d)}>
            {details ? "Hide details" : "Show details"}
          </Button>
          {details ? (
            <>
              <Field label="Type">
                <Select value={form.serviceType} onValueChange={(v) => set("serviceType", v)} options={opts(["simple", "notify", "forking", "oneshot"])} label="Type" />
              </Field>
              <Field label="Restart">
                <Select value={form.restart} onValueChange={(v) => set("restart", v)} options={opts(["on-failure", "always", "no"])} label="Restart" />
              </Field>
              <Field label="Group" htmlFor="svc-group">
                <Input id="svc-group" value={form.group} onChange={(e) => set("group", e.target.value)} />
              </Field>
              <Field label="After" htmlFor="svc-after">
                <Input id="svc-after" value={form.after} onChange={(e) => set("after", e.target.value)} />
              </Field>
              <Field label="WantedBy" htmlFor="svc-wanted" hint="Empty uses multi-user.target (or default.target for user units).">
                <Input id="svc-wanted" placeholder={system ? "multi-user.target" : "default.target"} value={form.wantedBy} onChange={(e) => set("wantedBy", e.target.value)} />
              </Field>
              <Field label="EnvironmentFile" htmlFor="svc-envfile">
                <Input id="svc-envfile" placeholder="/srv/app/.env" value={form.environmentFile} onChange={(e) => set("environmentFile", e.target.value)} />
              </Field>
              <Field label="Environment" htmlFor="svc-env" hint="One KEY=value per line.">
                <Textarea id="svc-env" rows={3} value={form.environment} onChange={(e) => set("environment", e.target.value)} />
              </Field>
              <Field label="Extra [Service] lines" htmlFor="svc-extra">
                <Textarea id="svc-extra" rows={3} placeholder={"LimitNOFILE=65535\nStandardOutput=journal"} value={form.extraService} onChange={(e) => set("extraService", e.target.value)} />
              </Field>
            </>
          ) : null}
          <div className="k-row">
            <Label>Enable</Label>
            <Switch checked={form.enable} onCheckedChange={(v) => set("enable", v)} label="Enable" />
            <Label>Start now</Label>
            <Switch checked={form.start} onCheckedChange={(v) => set("start", v)} label="Start now" />
          </div>
        </div>
        {picker ? (
          <RemoteFolderPicker
            sessionId={sessionId}
            initialPath={picker === "exec" ? work : form.workingDirectory || work}
            open
            onOpenChange={(o) => !o && setPicker(null)}
            mode={picker === "exec" ? "file" : "directory"}
            title={picker === "exec" ? "ExecStart" : "Working directory"}
            description={picker === "exec" ? "Pick the binary or script systemd should launch. Arguments can be typed after the path." : "Directory systemd sets as the service working directory."}
            onSelect={(p) => {
              if (picker === "work") set("workingDirectory", p);
              else
                setForm((f) => ({ ...f, execStart: p, workingDirectory: f.workingDirectory.trim() ? f.workingDirectory : parentPath(p) }));
            }}
          />
        ) : null}
      </DialogContent>
    </Dialog>
  );
}
