// One pane of the file manager: a directory as a sortable, filterable,
// virtualised table with breadcrumbs, places, selection, inline rename, row
// gestures (tap, double tap, drag) and the context menu of operations.

import { useCallback, useEffect, useMemo, useRef, useState, type DragEvent, type KeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import { useQuery } from "@tanstack/react-query";
import { ArrowUp, File, FilePlus, Folder, FolderPlus, Link2, MoreHorizontal, RefreshCw, Search, Star } from "lucide-react";
import { Button } from "@/components/ui/Button";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuTrigger,
  Dropdown,
  DropdownContent,
  DropdownItem,
  DropdownLabel,
  DropdownSeparator,
  DropdownTrigger,
  EmptyState,
  Input,
  Spinner,
  Tooltip,
} from "@/components/ui/controls";
import { copyText } from "@/lib/clipboard";
import { formatBytes, formatTimestamp, parentPath, pathSegments } from "@/lib/format";
import { errorMessage } from "@/lib/ipc";
import { clearDropHighlight, setDropHighlight, startPointerDrag, type Point } from "@/lib/pointerDrag";
import { queryClient } from "@/lib/queryClient";
import { useSettingsStore } from "@/stores/settings";
import type { FsEntry } from "@/types/ipc";
import { clearActiveDrag, dropDirAt, isOsFileDrag, paneTargetAt, planPaneJobs, setActiveDrag, type DragPayload, type PaneTarget } from "./dnd";
import {
  actionTargets,
  applyArrowSelection,
  applyClickSelection,
  DEFAULT_SORT,
  filterEntries,
  isRoot,
  nextSort,
  sortEntries,
  type SortColumn,
  type SortOrder,
} from "./logic";
import { changePermissions, deleteEntries, newFile, newFolder, renameEntry, runPaneJobs } from "./ops";
import { isBookmarked, remember, toggleBookmark, usePlaces, type FilePlace } from "./places";
import type { FileDataSource } from "./source";
import { toast } from "sonner";

export const ROW_HEIGHT = 26;
/** Rows drawn above and below the visible window, and in a list with no layout yet. */
const OVERSCAN = 12;
const FALLBACK_ROWS = 40;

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

export interface FilePaneProps {
  source: FileDataSource;
  sessionId: string;
  profileId?: string;
  path: string;
  title: string;
  onNavigate: (path: string) => void;
  onOpenFile: (entry: FsEntry) => void;
  onOpenWith?: (entry: FsEntry) => void;
  sendAction?: PaneSendAction;
  entryActions?: EntryAction[];
  menuItems?: { label: string; run: () => void }[];
  /** Remote panes: the tree search, seeded with a query. */
  onTreeSearch?: (query: string) => void;
  /** A drag of this pane's rows dropped on another pane. */
  onCrossDrop?: (payload: DragPayload, target: PaneTarget) => void;
  /** A drag of this pane's rows left the window; answers whether it may not hand out again. */
  onDragOut?: (entries: FsEntry[], cancelled: () => boolean) => Promise<boolean>;
  /** The folder a desktop drag hovers in this pane (its own folder highlights the whole pane). */
  hoverDir?: string | null;
}

const COLUMNS: { column: SortColumn; label: string; className?: string }[] = [
  { column: "name", label: "Name", className: "k-fp-name" },
  { column: "size", label: "Size", className: "k-fp-size" },
  { column: "modified", label: "Modified", className: "k-fp-modified" },
  { column: "mode", label: "Mode", className: "k-fp-mode" },
];

const press = (e: ReactPointerEvent) => ({ button: e.button, pointerId: e.pointerId, clientX: e.clientX, clientY: e.clientY, target: e.target });

export function FilePane(props: FilePaneProps) {
  const { source, sessionId, profileId = "local", path, title, onNavigate, onOpenFile, entryActions = [], menuItems = [] } = props;
  const showHidden = useSettingsStore((s) => s.showHiddenFiles);
  const setSetting = useSettingsStore((s) => s.set);
  const [filter, setFilter] = useState("");
  const [sort, setSort] = useState<SortOrder>(DEFAULT_SORT);
  const [selected, setSelected] = useState<Set<string>>(() => new Set());
  const [anchor, setAnchor] = useState<string | null>(null);
  const [cursor, setCursor] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [menuRow, setMenuRow] = useState<FsEntry | null>(null);
  const [dragging, setDragging] = useState<Set<string>>(() => new Set());
  const paneRef = useRef<HTMLElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const filterRef = useRef<HTMLInputElement>(null);
  const [scroll, setScroll] = useState({ top: 0, height: 0 });

  const query = useQuery({
    queryKey: source.listKey(path),
    queryFn: async () => {
      const l = await source.list(path);
      // Window tests time the first rows from this mark.
      performance.mark?.(`kavrin:listed:${l.path}`);
      return l;
    },
  });
  const listing = query.data;
  const current = listing?.path ?? path;
  const places = usePlaces(source.side, profileId);
  const here: FilePlace = { path: current, side: source.side, profileId };
  const starred = isBookmarked(places.raw, here);

  const visible = useMemo(
    () => (listing ? sortEntries(filterEntries(listing.entries, showHidden, filter), sort) : []),
    [listing, showHidden, filter, sort],
  );
  const paths = useMemo(() => visible.map((e) => e.path), [visible]);
  const atRoot = isRoot(current);
  const offset = atRoot ? 0 : 1; // the parent row

  const clearSelection = useCallback(() => {
    setSelected(new Set());
    setAnchor(null);
    setCursor(null);
  }, []);

  const go = useCallback(
    (to: string) => {
      setFilter("");
      clearSelection();
      setRenaming(null);
      remember({ path: to, side: source.side, profileId });
      onNavigate(to);
    },
    [clearSelection, onNavigate, profileId, source.side],
  );

  // A listing that lands somewhere else (the core resolved the path) keeps the pane's selection honest.
  useEffect(() => {
    setSelected((s) => {
      const keep = new Set([...s].filter((p) => paths.includes(p)));
      return keep.size === s.size ? s : keep;
    });
  }, [paths]);

  const open = (e: FsEntry) => {
    if (e.kind === "directory") go(e.path);
    else onOpenFile(e);
  };

  const select = (clicked: string, additive: boolean, range: boolean) => {
    listRef.current?.focus();
    const r = applyClickSelection(paths, selected, anchor, clicked, additive, range);
    setSelected(r.selected);
    setAnchor(r.anchor);
    setCursor(clicked);
  };

  // ---- row gestures ------------------------------------------------------------
  const cancelled = useRef(false);
  const highlightAt = (p: Point, dragged: string[]) => {
    const target = paneTargetAt(p.x, p.y);
    if (!target) return clearDropHighlight();
    const pane = document.querySelector(
      `[data-file-pane="${target.side}"][data-session-id="${CSS.escape(target.sessionId)}"]`,
    );
    const dir = dropDirAt(p.x, p.y, pane);
    const row =
      dir && !dragged.includes(dir) && pane
        ? pane.querySelector(`[data-drop-dir="${CSS.escape(dir)}"]`)
        : null;
    setDropHighlight(row ?? pane);
  };

  const dropAt = (p: Point, copy: boolean, payload: DragPayload) => {
    const target = paneTargetAt(p.x, p.y);
    if (!target) return;
    if (target.side === payload.side && target.sessionId === payload.sessionId) {
      const plan = planPaneJobs(payload.paths, target.path, copy);
      if ("error" in plan) {
        toast.error(plan.error);
        return;
      }
      void runPaneJobs(source, plan.jobs, copy).then(() => clearSelection());
    } else {
      props.onCrossDrop?.(payload, target);
    }
  };

  const onRowPointerDown = (ev: ReactPointerEvent<HTMLElement>, e: FsEntry) => {
    if (renaming === e.path || (ev.target as Element).closest("input, button")) return;
    const dragged = selected.has(e.path) ? paths.filter((p) => selected.has(p)) : [e.path];
    const payload: DragPayload = { side: source.side, sessionId, paths: dragged };
    cancelled.current = false;
    let handedOut = false;
    startPointerDrag({
      press: press(ev),
      sourceRow: ev.currentTarget,
      ghost: { kind: dragged.length > 1 ? "items" : e.kind === "directory" ? "folder" : "file", title: e.name, count: dragged.length },
      onStart: () => {
        setSelected(new Set(dragged));
        setAnchor(e.path);
        setCursor(e.path);
        setDragging(new Set(dragged));
        setActiveDrag(payload);
      },
      onMove: (p) => highlightAt(p, dragged),
      onLeaveWindow: props.onDragOut
        ? () => {
            if (handedOut) return;
            handedOut = true;
            const entries = visible.filter((x) => dragged.includes(x.path));
            void props.onDragOut!(entries, () => cancelled.current).then((done) => {
              if (!done) handedOut = false;
            });
          }
        : undefined,
      onDrop: (p, pe) => {
        clearActiveDrag();
        dropAt(p, pe.altKey, payload);
      },
      onTap: (pe) => select(e.path, pe.metaKey || pe.ctrlKey, pe.shiftKey),
      onDoubleTap: () => open(e),
      onCancel: () => void (cancelled.current = true),
      onEnd: () => {
        clearActiveDrag();
        clearDropHighlight();
        setDragging(new Set());
      },
    });
  };

  const onParentPointerDown = (ev: ReactPointerEvent<HTMLElement>) => {
    startPointerDrag({
      press: press(ev),
      tapOnly: true,
      onTap: () => listRef.current?.focus(),
      onDoubleTap: () => go(parentPath(current)),
    });
  };

  // Desktop files arrive as the shell's own events; here the drop is only accepted as a copy.
  const onOsDragOver = (ev: DragEvent) => {
    if (!isOsFileDrag(ev.dataTransfer)) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = "copy";
  };
  const onOsDrop = (ev: DragEvent) => {
    if (isOsFileDrag(ev.dataTransfer)) ev.preventDefault();
  };

  // ---- keys ----------------------------------------------------------------------
  const scrollIntoView = (p: string) => {
    const el = listRef.current;
    const i = paths.indexOf(p);
    if (!el || i < 0) return;
    const top = (i + offset) * ROW_HEIGHT;
    if (top < el.scrollTop) el.scrollTop = top;
    else if (top + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = top + ROW_HEIGHT - el.clientHeight;
  };

  const focusRow = cursor ?? anchor;
  const focusEntry = focusRow ? visible.find((e) => e.path === focusRow) : undefined;

  const onListKey = (ev: KeyboardEvent) => {
    if (renaming || visible.length === 0) return;
    const mod = ev.metaKey || ev.ctrlKey;
    if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      ev.preventDefault();
      const r = applyArrowSelection(paths, selected, anchor, cursor, ev.key === "ArrowDown" ? 1 : -1, ev.shiftKey);
      setSelected(r.selected);
      setAnchor(r.anchor);
      setCursor(r.cursor);
      if (r.cursor) scrollIntoView(r.cursor);
    } else if (mod && ev.key.toLowerCase() === "f") {
      ev.preventDefault();
      filterRef.current?.focus();
      filterRef.current?.select();
    } else if (mod && ev.key.toLowerCase() === "a") {
      ev.preventDefault();
      setSelected(new Set(paths));
    } else if (ev.key === "Escape") {
      clearSelection();
    } else if (focusEntry && ev.key === "Enter") {
      ev.preventDefault();
      open(focusEntry);
    } else if (focusEntry && ev.key === "F2") {
      ev.preventDefault();
      setRenaming(focusEntry.path);
    } else if (focusEntry && (ev.key === "Delete" || (mod && ev.key === "Backspace"))) {
      ev.preventDefault();
      void deleteEntries(source, actionTargets(visible, selected, focusEntry), clearSelection);
    }
  };

  // ---- the visible window of rows ---------------------------------------------------
  // Only the rows in view are drawn, so a folder of ten thousand entries stays light.
  const total = visible.length + offset;
  const viewRows = scroll.height > 0 ? Math.ceil(scroll.height / ROW_HEIGHT) : FALLBACK_ROWS;
  const first = Math.max(0, Math.floor(scroll.top / ROW_HEIGHT) - OVERSCAN);
  const last = Math.min(total, first + viewRows + 2 * OVERSCAN);
  useEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const update = () => setScroll({ top: el.scrollTop, height: el.clientHeight });
    update();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(update) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, [listing]);

  const selectedEntries = visible.filter((e) => selected.has(e.path));
  const footer =
    selectedEntries.length > 0
      ? `${selectedEntries.length} selected · ${formatBytes(selectedEntries.reduce((n, e) => n + e.sizeBytes, 0))}`
      : `${visible.length} items`;

  const menuTargets = menuRow ? actionTargets(visible, selected, menuRow) : [];
  const hoverDir = props.hoverDir ?? null;
  const send = props.sendAction;

  const rows = [];
  for (let i = first; i < last; i++) {
    if (i < offset) {
      const up = parentPath(current);
      rows.push(
        <div
          key=".."
          className={`k-fp-row k-fp-parent${hoverDir === up && up !== current ? " kavrin-drop-over" : ""}`}
          role="row"
          style={{ top: 0, height: ROW_HEIGHT }}
          data-parent-row=""
          data-drop-dir={up}
          onPointerDown={onParentPointerDown}
          onClick={(ev) => ev.stopPropagation()}
          data-testid="file-row-parent"
        >
          <span className="k-fp-name">
            <Folder size={14} /> ..
          </span>
          <span className="k-fp-size">—</span>
          <span className="k-fp-modified">Parent folder</span>
          <span className="k-fp-mode" />
        </div>,
      );
      continue;
    }
    const e = visible[i - offset];
    const isSel = selected.has(e.path);
    const isDir = e.kind === "directory";
    rows.push(
      <div
        key={e.path}
        role="row"
        aria-selected={isSel}
        data-row-path={e.path}
        data-drop-dir={isDir ? e.path : undefined}
        data-dragging={dragging.has(e.path) ? "" : undefined}
        data-testid="file-row"
        data-name={e.name}
        className={`k-fp-row${isSel ? " is-selected" : ""}${e.isHidden ? " is-hidden" : ""}${cursor === e.path ? " is-cursor" : ""}${
          isDir && hoverDir === e.path ? " kavrin-drop-over" : ""
        }`}
        style={{ top: i * ROW_HEIGHT, height: ROW_HEIGHT }}
        onPointerDown={(ev) => onRowPointerDown(ev, e)}
        onClick={(ev) => ev.stopPropagation()}
        onContextMenu={() => {
          setMenuRow(e);
          if (!selected.has(e.path)) {
            setSelected(new Set([e.path]));
            setAnchor(e.path);
          }
          setCursor(e.path);
        }}
      >
        <span className="k-fp-name">
          {isDir ? <Folder size={14} /> : e.kind === "symlink" ? <Link2 size={14} /> : <File size={14} />}
          {renaming === e.path ? (
            <RenameInput
              name={e.name}
              onDone={(value) => {
                setRenaming(null);
                listRef.current?.focus();
                if (value !== null) void renameEntry(source, e, value);
              }}
            />
          ) : (
            <span className="k-fp-label">{e.name}</span>
          )}
        </span>
        <span className="k-fp-size">{isDir ? "—" : formatBytes(e.sizeBytes)}</span>
        <span className="k-fp-modified">{e.modifiedAt === null ? "" : formatTimestamp(e.modifiedAt * 1000)}</span>
        <span className="k-fp-mode">{e.permissionsText}</span>
      </div>,
    );
  }

  const filterKeys = (ev: KeyboardEvent<HTMLInputElement>) => {
    ev.stopPropagation();
    if (ev.key === "Escape") {
      setFilter("");
      listRef.current?.focus();
    } else if (ev.key === "Enter" && props.onTreeSearch) {
      props.onTreeSearch(filter.trim());
    }
  };

  const paneHovered = hoverDir !== null && hoverDir === current;

  return (
    <section
      ref={paneRef}
      className={`k-file-pane${paneHovered ? " kavrin-drop-over" : ""}`}
      aria-label={title}
      data-testid={`file-pane-${source.side}`}
      data-file-pane={source.side}
      data-session-id={sessionId}
      data-pane-path={current}
      onDragOver={onOsDragOver}
      onDragEnter={onOsDragOver}
      onDrop={onOsDrop}
    >
      <header className="k-fp-header">
        <Button size="icon-sm" variant="ghost" aria-label="Parent directory" disabled={atRoot} onClick={() => go(parentPath(current))}>
          <ArrowUp size={14} />
        </Button>
        <nav className="k-fp-crumbs" aria-label="Path">
          {pathSegments(current).map((s) => (
            <button key={s.path} type="button" className="k-fp-crumb" onClick={() => go(s.path)}>
              {s.name}
            </button>
          ))}
        </nav>
        <Input
          ref={filterRef}
          className="k-fp-filter"
          placeholder="Filter…"
          aria-label="Filter"
          value={filter}
          onChange={(ev) => setFilter(ev.target.value)}
          onKeyDown={filterKeys}
        />
        {props.onTreeSearch ? (
          <Tooltip content="Search names and contents under this folder">
            <Button size="icon-sm" variant="ghost" aria-label="Search in this tree" onClick={() => props.onTreeSearch!(filter.trim())}>
              <Search size={14} />
            </Button>
          </Tooltip>
        ) : null}
        <Button
          size="icon-sm"
          variant="ghost"
          aria-label={starred ? "Remove bookmark" : "Bookmark this folder"}
          aria-pressed={starred}
          disabled={!listing}
          onClick={() => toggleBookmark(here)}
        >
          <Star size={14} fill={starred ? "currentColor" : "none"} />
        </Button>
        <Dropdown>
          <DropdownTrigger asChild>
            <Button size="icon-sm" variant="ghost" aria-label="File pane actions" data-testid={`file-pane-menu-${source.side}`}>
              <MoreHorizontal size={14} />
            </Button>
          </DropdownTrigger>
          <DropdownContent>
            <div className="k-fp-menu-filter">
              <Input
                placeholder="Filter files…"
                aria-label="Filter files"
                value={filter}
                onChange={(ev) => setFilter(ev.target.value)}
                onKeyDown={(ev) => {
                  // The menu's type-ahead must not eat the letters.
                  if (ev.key !== "Escape") ev.stopPropagation();
                }}
              />
            </div>
            <DropdownItem onSelect={() => void queryClient.invalidateQueries({ queryKey: source.listKey(path) })}>
              <RefreshCw size={14} /> Refresh
            </DropdownItem>
            <DropdownItem onSelect={() => void newFolder(source, current)}>
              <FolderPlus size={14} /> New folder
            </DropdownItem>
            <DropdownItem onSelect={() => void newFile(source, current, (listing?.entries ?? []).map((x) => x.name))}>
              <FilePlus size={14} /> New file
            </DropdownItem>
            {send ? (
              <DropdownItem disabled={selectedEntries.length === 0} onSelect={() => send.run(selectedEntries.map((x) => x.path))}>
                {send.label}
              </DropdownItem>
            ) : null}
            <DropdownItem onSelect={() => setSetting("showHiddenFiles", !showHidden)}>
              {showHidden ? "Hide dotfiles" : "Show dotfiles"}
            </DropdownItem>
            {menuItems.map((m) => (
              <DropdownItem key={m.label} onSelect={m.run}>
                {m.label}
              </DropdownItem>
            ))}
            {places.bookmarks.length > 0 ? (
              <>
                <DropdownSeparator />
                <DropdownLabel>Bookmarks</DropdownLabel>
                {places.bookmarks.map((p) => (
                  <DropdownItem key={`b:${p.path}`} onSelect={() => go(p.path)}>
                    {p.path}
                  </DropdownItem>
                ))}
              </>
            ) : null}
            {places.recent.length > 0 ? (
              <>
                <DropdownSeparator />
                <DropdownLabel>Recent</DropdownLabel>
                {places.recent.map((p) => (
                  <DropdownItem key={`r:${p.path}`} onSelect={() => go(p.path)}>
                    {p.path}
                  </DropdownItem>
                ))}
              </>
            ) : null}
          </DropdownContent>
        </Dropdown>
      </header>

      <div className="k-fp-columns" role="row">
        {COLUMNS.map((c) => (
          <button
            key={c.column}
            type="button"
            className={c.className}
            aria-sort={sort.column === c.column ? (sort.ascending ? "ascending" : "descending") : undefined}
            onClick={() => setSort((s) => nextSort(s, c.column))}
          >
            {c.label}
            {sort.column === c.column ? (sort.ascending ? " ▲" : " ▼") : ""}
          </button>
        ))}
      </div>

      {query.isPending ? (
        <div className="k-fp-state" data-testid="file-pane-loading">
          <Spinner />
        </div>
      ) : query.isError ? (
        <div className="k-fp-state" data-testid="file-pane-error">
          <EmptyState
            title="Could not read this directory"
            description={errorMessage(query.error)}
            action={<Button onClick={() => void query.refetch()}>Try again</Button>}
          />
        </div>
      ) : atRoot && visible.length === 0 ? (
        <div className="k-fp-state">
          <EmptyState title="Nothing here" description="This directory is empty." />
        </div>
      ) : (
        <ContextMenu onOpenChange={(o) => !o && setMenuRow(null)}>
          <ContextMenuTrigger asChild>
            <div
              ref={listRef}
              className="k-fp-list"
              role="grid"
              aria-label={`${title} files`}
              aria-multiselectable
              tabIndex={0}
              data-testid="file-list"
              onKeyDown={onListKey}
              onScroll={(ev) => setScroll({ top: ev.currentTarget.scrollTop, height: ev.currentTarget.clientHeight })}
              onClick={clearSelection}
            >
              <div className="k-fp-rows" style={{ height: total * ROW_HEIGHT }}>
                {rows}
              </div>
            </div>
          </ContextMenuTrigger>
          {menuRow ? (
            <ContextMenuContent>
              <ContextMenuItem onSelect={() => open(menuRow)}>Open</ContextMenuItem>
              {props.onOpenWith && menuRow.kind !== "directory" ? (
                <ContextMenuItem onSelect={() => props.onOpenWith!(menuRow)}>Open with…</ContextMenuItem>
              ) : null}
              {send ? <ContextMenuItem onSelect={() => send.run(menuTargets.map((t) => t.path))}>{send.label}</ContextMenuItem> : null}
              {entryActions
                .filter((a) => !a.when || a.when(menuRow))
                .map((a) => (
                  <ContextMenuItem key={a.label} onSelect={() => a.run(menuRow, menuTargets)}>
                    {a.label}
                  </ContextMenuItem>
                ))}
              <ContextMenuItem onSelect={() => setRenaming(menuRow.path)}>
                Rename <span className="k-menu-shortcut">F2</span>
              </ContextMenuItem>
              {source.setPermissions ? (
                <ContextMenuItem onSelect={() => void changePermissions(source, menuRow)}>Permissions…</ContextMenuItem>
              ) : null}
              <ContextMenuItem onSelect={() => void copyText(menuRow.path, "Path copied")}>Copy path</ContextMenuItem>
              <ContextMenuSeparator />
              <ContextMenuItem destructive onSelect={() => void deleteEntries(source, menuTargets, clearSelection)}>
                Delete
              </ContextMenuItem>
            </ContextMenuContent>
          ) : null}
        </ContextMenu>
      )}

      <footer className="k-fp-footer">
        <span data-testid="file-pane-footer">{footer}</span>
        <span className="k-fp-path" title={current}>
          {current}
        </span>
      </footer>
    </section>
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
