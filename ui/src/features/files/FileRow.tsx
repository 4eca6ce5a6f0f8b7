// The rows of a file pane: the parent row, an entry's row and its inline rename.

import { useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { File, Folder, Link2 } from "lucide-react";
import { formatBytes, formatTimestamp } from "@/lib/format";
import type { FsEntry } from "@/types/ipc";
import { ROW_HEIGHT } from "./useRowWindow";

export function ParentRow({ up, current, hoverDir, onPointerDown }: { up: string; current: string; hoverDir: string | null; onPointerDown: (ev: ReactPointerEvent<HTMLElement>) => void }) {
  return (
    <div
      className={`k-fp-row k-fp-parent${hoverDir === up && up !== current ? " kavrin-drop-over" : ""}`}
      role="row"
      style={{ top: 0, height: ROW_HEIGHT }}
      data-parent-row=""
      data-drop-dir={up}
      onPointerDown={onPointerDown}
      onClick={(ev) => ev.stopPropagation()}
      data-testid="file-row-parent"
    >
      <span className="k-fp-name">
        <Folder size={14} /> ..
      </span>
      <span className="k-fp-size">—</span>
      <span className="k-fp-modified">Parent folder</span>
      <span className="k-fp-mode" />
    </div>
  );
}

export interface FileRowProps {
  entry: FsEntry;
  index: number;
  selected: boolean;
  cursor: boolean;
  dragging: boolean;
  hovered: boolean;
  renaming: boolean;
  onPointerDown: (ev: ReactPointerEvent<HTMLElement>, entry: FsEntry) => void;
  onContextMenu: (entry: FsEntry) => void;
  onRenamed: (entry: FsEntry, value: string | null) => void;
}

export function FileRow({ entry: e, index, selected, cursor, dragging, hovered, renaming, onPointerDown, onContextMenu, onRenamed }: FileRowProps) {
  const isDir = e.kind === "directory";
  return (
    <div
      role="row"
      aria-selected={selected}
      data-row-path={e.path}
      data-drop-dir={isDir ? e.path : undefined}
      data-dragging={dragging ? "" : undefined}
      data-testid="file-row"
      data-name={e.name}
      className={`k-fp-row${selected ? " is-selected" : ""}${e.isHidden ? " is-hidden" : ""}${cursor ? " is-cursor" : ""}${
        isDir && hovered ? " kavrin-drop-over" : ""
      }`}
      style={{ top: index * ROW_HEIGHT, height: ROW_HEIGHT }}
      onPointerDown={(ev) => onPointerDown(ev, e)}
      onClick={(ev) => ev.stopPropagation()}
      onContextMenu={() => onContextMenu(e)}
    >
      <span className="k-fp-name" title={renaming ? undefined : e.name}>
        {isDir ? <Folder size={14} /> : e.kind === "symlink" ? <Link2 size={14} /> : <File size={14} />}
        {renaming ? <RenameInput name={e.name} onDone={(value) => onRenamed(e, value)} /> : <span className="k-fp-label">{e.name}</span>}
      </span>
      <span className="k-fp-size">{isDir ? "—" : formatBytes(e.sizeBytes)}</span>
      <span className="k-fp-modified">{formatTimestamp(e.modifiedAt)}</span>
      <span className="k-fp-mode">{e.permissionsText}</span>
    </div>
  );
}

function RenameInput({ name, onDone }: { name: string; onDone: (value: string | null) => void }) {
  const [value, setValue] = useState(name);
  const done = useRef(false);
  const finish = (v: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(v);
  };
  return (
    <input
      className="k-fp-rename"
      aria-label="New name"
      autoFocus
      value={value}
      onChange={(ev) => setValue(ev.target.value)}
      onPointerDown={(ev) => ev.stopPropagation()}
      onClick={(ev) => ev.stopPropagation()}
      onDoubleClick={(ev) => ev.stopPropagation()}
      onKeyDown={(ev) => {
        ev.stopPropagation();
        if (ev.key === "Enter") finish(value);
        else if (ev.key === "Escape") finish(null);
      }}
      onBlur={() => finish(value)}
    />
  );
}
