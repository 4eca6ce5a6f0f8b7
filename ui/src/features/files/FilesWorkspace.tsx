// Where the file manager and the editor meet the session workspace: the
// Terminal view gets the file column beside whatever the view shows, and an
// open file covers the whole session area with the editor.

import type { ReactNode } from "react";
import "./files.css";
import { FileEditor } from "@/features/editor/FileEditor";
import type { SessionEntry } from "@/stores/sessions";
import { FileManager } from "./FileManager";
import { useSessionFiles } from "./sessionFiles";

export function FilesWorkspace({ entry, children }: { entry: SessionEntry; children: ReactNode }) {
  const { editorPath } = useSessionFiles(entry.id);
  return (
    <div className="k-files-workspace">
      {entry.view === "terminal" ? (
        <div className="k-terminal-surface">
          <div className="k-terminal-area">{children}</div>
          <aside className="k-file-column" aria-label="Files">
            <FileManager sessionId={entry.id} session={entry} />
          </aside>
        </div>
      ) : (
        children
      )}
      {editorPath ? <FileEditor key={editorPath} sessionId={entry.id} path={editorPath} /> : null}
    </div>
  );
}
