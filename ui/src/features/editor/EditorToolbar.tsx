// The editor's header: the path, the unsaved mark and the save and close buttons.

import { Save, Sparkles, X } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Spinner, Tooltip } from "@/components/ui/controls";
import { isMacOS } from "@/lib/platform";

export interface EditorToolbarProps {
  path: string;
  dirty: boolean;
  saving: boolean;
  readOnly: boolean;
  onSave: () => void;
  onClose: () => void;
  onAskAi: () => void;
}

export function EditorToolbar({ path, dirty, saving, readOnly, onSave, onClose, onAskAi }: EditorToolbarProps) {
  return (
    <header className="k-editor-header">
      <span className="k-editor-path" title={path}>
        {path}
      </span>
      {dirty ? (
        <Tooltip content="Unsaved changes">
          <span className="k-editor-dirty" data-testid="editor-dirty" aria-label="Unsaved changes" />
        </Tooltip>
      ) : null}
      <span className="k-editor-spacer" />
      <Tooltip content="Ask AI about this file">
        <Button size="sm" variant="ghost" onClick={onAskAi}>
          <Sparkles size={14} /> Ask AI
        </Button>
      </Tooltip>
      <Tooltip content={`Save (${isMacOS() ? "⌘S" : "Ctrl+S"})`}>
        <Button size="sm" variant="primary" disabled={!dirty || saving || readOnly} onClick={onSave}>
          {saving ? <Spinner size={14} /> : <Save size={14} />} Save
        </Button>
      </Tooltip>
      <Button size="icon-sm" variant="ghost" aria-label="Close editor" onClick={onClose}>
        <X size={14} />
      </Button>
    </header>
  );
}
