// A unit file's editor: its text as read from the server, saved through a sibling file and followed
// by daemon-reload.

import { useState } from "react";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Spinner, Textarea } from "@/components/ui/controls";

export interface OpenEditor {
  unit: string;
  path: string;
  contents: string;
  invalidUtf8: boolean;
}

export function LoadingUnitDialog({ onClose }: { onClose: () => void }) {
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent title="Loading unit file" width="sm" testId="unit-loading">
        <div className="k-svc-center"><Spinner size={20} /></div>
      </DialogContent>
    </Dialog>
  );
}

export function UnitEditorDialog({ editor, busy, onSave, onClose }: { editor: OpenEditor; busy: boolean; onSave: (text: string) => void; onClose: () => void }) {
  const [text, setText] = useState(editor.contents);
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent
        title={`Edit — ${editor.unit}`}
        description={editor.path}
        width="lg"
        testId="unit-editor"
        footer={
          <>
            <Button variant="ghost" onClick={onClose}>Cancel</Button>
            <Button variant="primary" disabled={busy} onClick={() => onSave(text)} data-testid="unit-save">Save + reload</Button>
          </>
        }
      >
        <div className="k-svc-form">
          {editor.invalidUtf8 ? (
            // The text shown had bytes that are not UTF-8 replaced; saving writes the replacements.
            <p className="k-svc-warning" data-testid="unit-invalid-utf8">Some bytes of this file are not UTF-8 and are shown replaced; saving writes them as shown.</p>
          ) : null}
          <Textarea className="k-svc-mono" rows={18} spellCheck={false} value={text} aria-label="Unit file" data-testid="unit-text" onChange={(e) => setText(e.target.value)} />
        </div>
      </DialogContent>
    </Dialog>
  );
}
