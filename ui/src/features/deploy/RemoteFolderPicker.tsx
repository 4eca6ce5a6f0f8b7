// A small SFTP browser that returns a remote folder (or, in file mode, a file): used wherever a
// path on the server is chosen.

import { useQuery } from "@tanstack/react-query";
import { ArrowUp, File, Folder, FolderPlus } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { EmptyState, Input, Spinner } from "@/components/ui/controls";
import { joinPath, parentPath } from "@/lib/format";
import { errorMessage } from "@/lib/ipc";
import { askPrompt } from "@/stores/prompts";
import type { FsEntry } from "@/types/ipc";
import { deployCalls } from "./service";
import "./deploy.css";

export interface RemoteFolderPickerProps {
  sessionId: string;
  initialPath: string;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onSelect: (path: string) => void;
  mode?: "directory" | "file";
  title?: string;
  description?: string;
}

/** Where typing a path goes: trimmed, "/" when empty, made absolute. */
export function goToPath(text: string): string {
  const t = text.trim();
  if (!t) return "/";
  return t.startsWith("/") ? t : `/${t}`;
}

/** What choosing a path returns: without trailing "/", the root as "/". */
export const chosenPath = (path: string): string => path.replace(/\/+$/, "") || "/";

export function pickerEntries(entries: readonly FsEntry[], mode: "directory" | "file"): FsEntry[] {
  return entries
    .filter((e) => e.name !== "." && e.name !== ".." && (mode === "file" || e.kind === "directory"))
    .sort((a, b) => (a.kind === "directory" ? 0 : 1) - (b.kind === "directory" ? 0 : 1) || a.name.localeCompare(b.name));
}

export function RemoteFolderPicker({ sessionId, initialPath, open, onOpenChange, onSelect, mode = "directory", title, description }: RemoteFolderPickerProps) {
  // The initial path is read once: a caller that learns its path later does not move the picker.
  const [initial] = useState(() => initialPath.trim());
  const [path, setPath] = useState(initial || "/");
  const [typed, setTyped] = useState(path);
  const askedHome = useRef(false);

  useEffect(() => {
    if (!open || initial || askedHome.current) return;
    askedHome.current = true;
    deployCalls.remoteHome(sessionId).then(
      (home) => setPath(home || "/"),
      () => undefined,
    );
  }, [open, initial, sessionId]);
  useEffect(() => setTyped(path), [path]);

  const query = useQuery({
    queryKey: ["deploy-remote-folders", sessionId, path],
    queryFn: () => deployCalls.listRemote(sessionId, path),
    enabled: open,
    retry: false,
  });
  const current = query.data?.path ?? path;
  const rows = query.data ? pickerEntries(query.data.entries, mode) : [];

  const choose = (p: string) => {
    onSelect(chosenPath(p));
    onOpenChange(false);
  };

  const newFolder = async () => {
    const name = await askPrompt({
      title: "New folder",
      label: "Folder name",
      placeholder: "app",
      confirmLabel: "Create",
      required: true,
      validate: (v) => (/[/\\]/.test(v) ? "Name cannot contain a slash." : undefined),
    });
    if (!name) return;
    const target = joinPath(current, name.trim());
    try {
      await deployCalls.createRemoteDirectory(sessionId, target);
      setPath(target);
    } catch (err) {
      toast.error("Could not create the folder", { description: errorMessage(err) });
    }
  };

  const fileMode = mode === "file";
  let body;
  if (query.isPending) {
    body = (
      <div className="k-deploy-busy">
        <Spinner />
      </div>
    );
  } else if (query.isError) {
    body = <div className="k-danger-text">{errorMessage(query.error)}</div>;
  } else if (rows.length === 0) {
    body = fileMode ? (
      <EmptyState title="Nothing here" description="This directory has no files." />
    ) : (
      <EmptyState title="No subfolders" description="Use this directory, or create a new one." />
    );
  } else {
    body = (
      <ul className="k-picker-list" data-testid="picker-list">
        {rows.map((e) => (
          <li key={e.path}>
            <button
              type="button"
              className="k-picker-row"
              data-testid={`picker-row-${e.name}`}
              onClick={() => (e.kind === "directory" ? setPath(e.path) : fileMode ? choose(e.path) : undefined)}
              onDoubleClick={() => e.kind === "directory" && setPath(e.path)}
            >
              {e.kind === "directory" ? <Folder size={14} /> : <File size={14} />}
              <span className="k-ellipsis">{e.name}</span>
            </button>
          </li>
        ))}
      </ul>
    );
  }

  const footer = (
    <>
      <Button variant="ghost" onClick={() => onOpenChange(false)}>
        Cancel
      </Button>
      {!fileMode ? (
        <Button variant="primary" onClick={() => choose(current)} data-testid="picker-use">
          Use {current}
        </Button>
      ) : null}
    </>
  );
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      {open ? (
        <DialogContent
          title={title ?? (fileMode ? "Remote file" : "Remote folder")}
          description={description ?? (fileMode ? "Open a directory, then choose the executable or script." : "Choose where this deploy lands, or create a new directory.")}
          footer={footer}
          testId="remote-folder-picker"
        >
          <div className="k-picker-toolbar">
            <Button size="icon-sm" variant="ghost" aria-label="Parent folder" disabled={current === "/"} onClick={() => setPath(parentPath(current))}>
              <ArrowUp size={14} />
            </Button>
            <Input
              value={typed}
              aria-label="Remote path"
              data-testid="picker-path"
              onChange={(e) => setTyped(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  setPath(goToPath(typed));
                }
              }}
            />
            {!fileMode ? (
              <Button size="sm" variant="ghost" onClick={() => void newFolder()}>
                <FolderPlus size={14} /> New folder
              </Button>
            ) : null}
          </div>
          {body}
        </DialogContent>
      ) : null}
    </Dialog>
  );
}
