// One pane of the file manager: a directory as a sortable, filterable,
// virtualised table with breadcrumbs, places, selection, inline rename, row
// gestures (tap, double tap, drag) and the context menu of operations.

import { useCallback, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { useQuery } from "@tanstack/react-query";
import { ArrowUp, FilePlus, FolderPlus, MoreHorizontal, RefreshCw, Search, Star } from "lucide-react";
import { Button } from "@/components/ui/Button";
import {
  ContextMenu,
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
import { formatBytes, parentPath, pathSegments } from "@/lib/format";
import { errorMessage } from "@/lib/ipc";
import { allowsInteractiveMouse } from "@/lib/pointerDrag";
import { queryClient } from "@/lib/queryClient";
import { useSettingsStore } from "@/stores/settings";
import type { FsEntry } from "@/types/ipc";
import type { DragPayload, PaneTarget } from "./dnd";
import {
  actionTargets,
  DEFAULT_SORT,
  filterEntries,
  isRoot,
  nextSort,
  sortEntries,
  type SortColumn,
  type SortOrder,
} from "./logic";
import { deleteEntries, newFile, newFolder, renameEntry } from "./ops";
import { isBookmarked, remember, toggleBookmark, usePlaces, type FilePlace } from "./places";
import type { FileDataSource } from "./source";
import { FileContextMenu, type EntryAction, type PaneSendAction } from "./FileContextMenu";
import { FileRow, ParentRow } from "./FileRow";
import { usePaneDrag } from "./usePaneDrag";
import { usePaneSelection } from "./usePaneSelection";
import { ROW_HEIGHT, useRowWindow } from "./useRowWindow";

export { ROW_HEIGHT };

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

export function FilePane(props: FilePaneProps) {
  const { source, sessionId, profileId = "local", path, title, onNavigate, onOpenFile, entryActions = [], menuItems = [] } = props;
  const showHidden = useSettingsStore((s) => s.showHiddenFiles);
  const setSetting = useSettingsStore((s) => s.set);
  const [filter, setFilter] = useState("");
  const [sort, setSort] = useState<SortOrder>(DEFAULT_SORT);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [menuRow, setMenuRow] = useState<FsEntry | null>(null);
  const paneRef = useRef<HTMLElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const filterRef = useRef<HTMLInputElement>(null);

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
  const { selected, anchor, cursor, clearSelection, ...selection } = usePaneSelection(paths);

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

  const open = (e: FsEntry) => {
    if (e.kind === "directory") go(e.path);
    else onOpenFile(e);
  };

  const select = (clicked: string, additive: boolean, range: boolean) => {
    listRef.current?.focus();
    selection.click(clicked, additive, range);
  };

  const drag = usePaneDrag({
    source,
    sessionId,
    paths,
    visible,
    selected,
    renaming,
    take: selection.take,
    clearSelection,
    onTap: (e, additive, range) => select(e.path, additive, range),
    onOpen: (e) => open(e),
    onParentTap: () => listRef.current?.focus(),
    onParentOpen: () => go(parentPath(current)),
    onCrossDrop: props.onCrossDrop,
    onDragOut: props.onDragOut,
  });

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
      const at = selection.arrow(ev.key === "ArrowDown" ? 1 : -1, ev.shiftKey);
      if (at) scrollIntoView(at);
    } else if (mod && ev.key.toLowerCase() === "f") {
      ev.preventDefault();
      filterRef.current?.focus();
      filterRef.current?.select();
    } else if (mod && ev.key.toLowerCase() === "a") {
      ev.preventDefault();
      selection.selectAll();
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
  const total = visible.length + offset;
  const { first, last, onScroll } = useRowWindow(listRef, total, listing);

  const selectedEntries = visible.filter((e) => selected.has(e.path));
  const footer =
    selectedEntries.length > 0
      ? `${selectedEntries.length} selected · ${formatBytes(selectedEntries.reduce((n, e) => n + e.sizeBytes, 0))}`
      : `${visible.length} items`;

  const menuTargets = menuRow ? actionTargets(visible, selected, menuRow) : [];
  const hoverDir = props.hoverDir ?? null;
  const send = props.sendAction;

  const onRowMenu = (e: FsEntry) => {
    setMenuRow(e);
    selection.point(e.path);
  };
  const onRenamed = (e: FsEntry, value: string | null) => {
    setRenaming(null);
    listRef.current?.focus();
    if (value !== null) void renameEntry(source, e, value);
  };

  const rows = [];
  for (let i = first; i < last; i++) {
    if (i < offset) {
      rows.push(<ParentRow key=".." up={parentPath(current)} current={current} hoverDir={hoverDir} onPointerDown={drag.onParentPointerDown} />);
      continue;
    }
    const e = visible[i - offset];
    rows.push(
      <FileRow
        key={e.path}
        entry={e}
        index={i}
        selected={selected.has(e.path)}
        cursor={cursor === e.path}
        dragging={drag.dragging.has(e.path)}
        hovered={hoverDir === e.path}
        renaming={renaming === e.path}
        onPointerDown={drag.onRowPointerDown}
        onContextMenu={onRowMenu}
        onRenamed={onRenamed}
      />,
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

  // A press anywhere in the pane but on its controls gives the list the keys; the pane's menus,
  // whose presses reach here through their portals, keep them.
  const takeKeys = (ev: MouseEvent<HTMLElement>) => {
    if (ev.button !== 0 || !ev.currentTarget.contains(ev.target as Node) || allowsInteractiveMouse(ev.target)) return;
    listRef.current?.focus({ preventScroll: true });
  };

  return (
    <section
      ref={paneRef}
      className={`k-file-pane${paneHovered ? " kavrin-drop-over" : ""}`}
      aria-label={title}
      data-testid={`file-pane-${source.side}`}
      data-file-pane={source.side}
      data-session-id={sessionId}
      data-pane-path={current}
      onDragOver={drag.onOsDragOver}
      onDragEnter={drag.onOsDragOver}
      onDrop={drag.onOsDrop}
      onMouseDown={takeKeys}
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
              onScroll={onScroll}
              onClick={clearSelection}
            >
              <div className="k-fp-rows" style={{ height: total * ROW_HEIGHT }}>
                {rows}
              </div>
            </div>
          </ContextMenuTrigger>
          {menuRow ? (
            <FileContextMenu
              entry={menuRow}
              targets={menuTargets}
              source={source}
              send={send}
              entryActions={entryActions}
              onOpen={open}
              onOpenWith={props.onOpenWith}
              onRename={(e) => setRenaming(e.path)}
              onDeleted={clearSelection}
            />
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
