import { useEffect, useState } from "react";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Field, Input, Switch, Textarea } from "@/components/ui/controls";
import { saveSnippet, snippetFromForm, type Snippet } from "./model";

export function SnippetDialog({ open, snippet, onOpenChange }: { open: boolean; snippet?: Snippet; onOpenChange: (open: boolean) => void }) {
  const [name, setName] = useState("");
  const [command, setCommand] = useState("");
  const [description, setDescription] = useState("");
  const [runImmediately, setRunImmediately] = useState(true);
  useEffect(() => {
    if (!open) return;
    setName(snippet?.name ?? "");
    setCommand(snippet?.command ?? "");
    setDescription(snippet?.description ?? "");
    setRunImmediately(snippet ? !!snippet.runImmediately : true);
  }, [open, snippet]);
  const save = () => {
    const changes = snippetFromForm({ name, command, description, runImmediately }, snippet?.id);
    if (!changes) return;
    saveSnippet(changes);
    onOpenChange(false);
  };
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        title={snippet ? "Edit snippet" : "New snippet"}
        description="Use {{placeholder}} anywhere in the command to be asked for a value when it runs."
        width="md"
        testId="snippet-dialog"
        footer={
          <>
            <Button onClick={() => onOpenChange(false)}>Cancel</Button>
            <Button variant="primary" onClick={save} data-testid="snippet-save">
              Save
            </Button>
          </>
        }
      >
        <Field label="Name" htmlFor="k-snippet-name">
          <Input id="k-snippet-name" value={name} onChange={(e) => setName(e.target.value)} data-testid="snippet-name" />
        </Field>
        <Field label="Command" htmlFor="k-snippet-command">
          <Textarea
            id="k-snippet-command"
            className="k-mono"
            spellCheck={false}
            rows={4}
            placeholder="sudo systemctl restart {{service}}"
            value={command}
            onChange={(e) => setCommand(e.target.value)}
            data-testid="snippet-command"
          />
        </Field>
        <Field label="Description" htmlFor="k-snippet-description">
          <Input id="k-snippet-description" value={description} onChange={(e) => setDescription(e.target.value)} />
        </Field>
        <div className="k-setting-row">
          <div className="k-setting-title">Press Enter automatically</div>
          <Switch checked={runImmediately} onCheckedChange={setRunImmediately} label="Press Enter automatically" testId="snippet-run-immediately" />
        </div>
      </DialogContent>
    </Dialog>
  );
}
