// The menu of a row: open, send, the pane's own actions, rename, permissions, copy path, delete.

import { ContextMenuContent, ContextMenuItem, ContextMenuSeparator } from "@/components/ui/controls";
import { copyText } from "@/lib/clipboard";
import type { FsEntry } from "@/types/ipc";
import { changePermissions, deleteEntries } from "./ops";
import type { FileDataSource } from "./source";

export interface EntryAction {
  label: string;
  run: (entry: FsEntry, targets: FsEntry[]) => void;
  /** Offered only for entries this accepts; every entry when absent. */
  when?: (entry: FsEntry) => boolean;
}

export const filesOnly = (e: FsEntry) => e.kind !== "directory";

/** Copies a selection to the other pane. */
export interface PaneSendAction {
  label: string;
  run: (paths: string[]) => void;
}

export interface FileContextMenuProps {
  entry: FsEntry;
  /** What the actions apply to: the selection when the row is in it, else the row. */
  targets: FsEntry[];
  source: FileDataSource;
  send?: PaneSendAction;
  entryActions: EntryAction[];
  onOpen: (entry: FsEntry) => void;
  onOpenWith?: (entry: FsEntry) => void;
  onRename: (entry: FsEntry) => void;
  onDeleted: () => void;
}

export function FileContextMenu({ entry, targets, source, send, entryActions, onOpen, onOpenWith, onRename, onDeleted }: FileContextMenuProps) {
  return (
    <ContextMenuContent>
      <ContextMenuItem onSelect={() => onOpen(entry)}>Open</ContextMenuItem>
      {onOpenWith && entry.kind !== "directory" ? <ContextMenuItem onSelect={() => onOpenWith(entry)}>Open with…</ContextMenuItem> : null}
      {send ? <ContextMenuItem onSelect={() => send.run(targets.map((t) => t.path))}>{send.label}</ContextMenuItem> : null}
      {entryActions
        .filter((a) => !a.when || a.when(entry))
        .map((a) => (
          <ContextMenuItem key={a.label} onSelect={() => a.run(entry, targets)}>
            {a.label}
          </ContextMenuItem>
        ))}
      <ContextMenuItem onSelect={() => onRename(entry)}>
        Rename <span className="k-menu-shortcut">F2</span>
      </ContextMenuItem>
      {source.setPermissions ? <ContextMenuItem onSelect={() => void changePermissions(source, entry)}>Permissions…</ContextMenuItem> : null}
      <ContextMenuItem onSelect={() => void copyText(entry.path, "Path copied")}>Copy path</ContextMenuItem>
      <ContextMenuSeparator />
      <ContextMenuItem destructive onSelect={() => void deleteEntries(source, targets, onDeleted)}>
        Delete
      </ContextMenuItem>
    </ContextMenuContent>
  );
}
