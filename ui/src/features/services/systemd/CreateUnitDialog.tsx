// "New unit": a service written as /etc/systemd/system/<name>.service, enabled and started by the
// core; its executable and working directory can be picked on the server.

import { FolderOpen } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Field, Input } from "@/components/ui/controls";
import { canCreateUnit, type UnitForm } from "./units";

export interface CreateUnitDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  form: UnitForm;
  onFormChange: (form: UnitForm) => void;
  busy: boolean;
  onCreate: () => void;
  onBrowseExec: () => void;
  onBrowseDir: () => void;
}

export function CreateUnitDialog({ open, onOpenChange, form, onFormChange, busy, onCreate, onBrowseExec, onBrowseDir }: CreateUnitDialogProps) {
  const set = (key: keyof UnitForm) => (e: { target: { value: string } }) => onFormChange({ ...form, [key]: e.target.value });
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        title="Create systemd unit"
        description="Writes /etc/systemd/system/<name>.service as root."
        testId="unit-create"
        footer={
          <>
            <Button variant="ghost" onClick={() => onOpenChange(false)}>Cancel</Button>
            <Button variant="primary" disabled={busy || !canCreateUnit(form)} onClick={onCreate} data-testid="unit-create-submit">Create &amp; enable</Button>
          </>
        }
      >
        <div className="k-svc-form">
          <Field label="Name" htmlFor="unit-name">
            <Input id="unit-name" value={form.name} placeholder="myapp" spellCheck={false} onChange={set("name")} />
          </Field>
          <Field label="Description" htmlFor="unit-description">
            <Input id="unit-description" value={form.description} onChange={set("description")} />
          </Field>
          <Field label="ExecStart" htmlFor="unit-exec">
            <div className="k-svc-form-row">
              <Input id="unit-exec" className="k-svc-mono" value={form.execStart} placeholder="/usr/bin/node /srv/app/server.js" spellCheck={false} onChange={set("execStart")} />
              <Button size="sm" variant="ghost" title="Browse the server for the executable" onClick={onBrowseExec} data-testid="unit-browse-exec">
                <FolderOpen size={14} /> Browse
              </Button>
            </div>
          </Field>
          <Field label="Working directory" htmlFor="unit-workdir">
            <div className="k-svc-form-row">
              <Input id="unit-workdir" className="k-svc-mono" value={form.workingDirectory} spellCheck={false} onChange={set("workingDirectory")} />
              <Button size="sm" variant="ghost" title="Browse the server for the working directory" onClick={onBrowseDir} data-testid="unit-browse-dir">
                <FolderOpen size={14} /> Browse
              </Button>
            </div>
          </Field>
          <div className="k-svc-form-row">
            <Field label="User" htmlFor="unit-user">
              <Input id="unit-user" value={form.user} spellCheck={false} onChange={set("user")} />
            </Field>
            <Field label="Restart" htmlFor="unit-restart">
              <Input id="unit-restart" value={form.restart} spellCheck={false} onChange={set("restart")} />
            </Field>
          </div>
          <Field label="EnvironmentFile" htmlFor="unit-envfile">
            <Input id="unit-envfile" className="k-svc-mono" value={form.environmentFile} spellCheck={false} onChange={set("environmentFile")} />
          </Field>
        </div>
      </DialogContent>
    </Dialog>
  );
}
