// One pane of the file manager: a directory as a sortable, filterable,
// virtualised table with breadcrumbs, places, selection, inline rename and
// the context menu of operations.

import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { useQuery } from "@tanstack/react-query";
import { ArrowUp, File, Folder, FolderPlus, Link2, MoreHorizontal, RefreshCw, Star } from "lucide-react";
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
} from "@/components/ui/controls";
import { copyText } from "@/lib/clipboard";
import { formatBytes, formatTimestamp, parentPath, pathSegments } from "@/lib/format";
import { errorMessage } from "@/lib/ipc";
import { queryClient } from "@/lib/queryClient";
import { useSettingsStore } from "@/stores/settings";
import type { FsEntry } from "@/types/ipc";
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
import { changePermissions, deleteEntries, newFolder, renameEntry } from "./ops";
import { isBookmarked, remember, toggleBookmark, usePlaces, type FilePlace } from "./places";
import type { FileDataSource } from "./source";

export const ROW_HEIGHT = 26;
/** Rows drawn above and below the visible window, and in a list with no layout yet. */
const OVERSCAN = 12;
const FALLBACK_ROWS = 40;

export interface EntryAction {
  label: string;
  run: (entry: FsEntry, targets: FsEntry[]) => void;
  /** Files only when set. */
  filesOnly?: boolean;
}

export interface FilePaneProps {
  source: FileDataSource;
  profileId?: string;
  path: string;
  title: string;
  onNavigate: (path: string) => void;
  onOpenFile: (entry: FsEntry) => void;
  entryActions?: EntryAction[];
  menuItems?: { label: string; run: () => void }[];
}

const COLUMNS: { column: SortColumn; label: string; className?: string }[] = [
  { column: "name", label: "Name", className: "k-fp-name" },
  { column: "size", label: "Size", className: "k-fp-size" },
  { column: "modified", label: "Modified", className: "k-fp-modified" },
  { column: "mode", label: "Mode", className: "k-fp-mode" },
];

export function FilePane({ source, profileId = "local", path, title, onNavigate, onOpenFile, entryActions = [], menuItems = [] }: FilePaneProps) {
  const showHidden = useSettingsStore((s) => s.showHiddenFiles);
  const setSetting = useSettingsStore((s) => s.set);
  const [filter, setFilter] = useState("");
  const [sort, setSort] = useState<SortOrder>(DEFAULT_SORT);
  const [selected, setSelected] = useState<Set<string>>(() => new Set());
  const [anchor, setAnchor] = useState<string | null>(null);
  const [cursor, setCursor] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [menuRow, setMenuRow] = useState<FsEntry | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const filterRef = useRef<HTMLInputElement>(null);
  const [scroll, setScroll] = useState({ top: 0, height: 0 });

  const query = useQuery({ queryKey: source.listKey(path), queryFn: () => source.list(path) });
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

  const onRowClick = (ev: MouseEvent, e: FsEntry) => {
    ev.stopPropagation();
    listRef.current?.focus();
    const r = applyClickSelection(paths, selected, anchor, e.path, ev.metaKey || ev.ctrlKey, ev.shiftKey);
    setSelected(r.selected);
    setAnchor(r.anchor);
    setCursor(e.path);
  };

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

  const rows = [];
  for (let i = first; i < last; i++) {
    if (i < offset) {
      rows.push(
        <div
          key=".."
          className="k-fp-row k-fp-parent"
          role="row"
          style={{ top: 0, height: ROW_HEIGHT }}
          onDoubleClick={() => go(parentPath(current))}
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
    rows.push(
      <div
        key={e.path}
        role="row"
        aria-selected={isSel}
        data-path={e.path}
        data-dir-path={e.kind === "directory" ? e.path : undefined}
        data-testid="file-row"
        className={`k-fp-row${isSel ? " is-selected" : ""}${e.isHidden ? " is-hidden" : ""}${cursor === e.path ? " is-cursor" : ""}`}
        style={{ top: i * ROW_HEIGHT, height: ROW_HEIGHT }}
        onClick={(ev) => onRowClick(ev, e)}
        onDoubleClick={() => open(e)}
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
          {e.kind === "directory" ? <Folder size={14} /> : e.kind === "symlink" ? <Link2 size={14} /> : <File size={14} />}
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
        <span className="k-fp-size">{e.kind === "directory" ? "—" : formatBytes(e.sizeBytes)}</span>
        <span className="k-fp-modified">{e.modifiedAt === null ? "" : formatTimestamp(e.modifiedAt * 1000)}</span>
        <span className="k-fp-mode">{e.permissionsText}</span>
      </div>,
    );
  }

  return (
    <section className="k-file-pane" aria-label={title} data-testid={`file-pane-${source.side}`} data-pane-side={source.side} data-pane-path={current}>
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
          onKeyDown={(ev) => {
            if (ev.key === "Escape") {
              setFilter("");
              listRef.current?.focus();
            }
          }}
        />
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
            <Button size="icon-sm" variant="ghost" aria-label="File pane actions">
              <MoreHorizontal size={14} />
            </Button>
          </DropdownTrigger>
          <DropdownContent>
            <DropdownItem onSelect={() => void queryClient.invalidateQueries({ queryKey: source.listKey(path) })}>
              <RefreshCw size={14} /> Refresh
            </DropdownItem>
            <DropdownItem onSelect={() => void newFolder(source, current)}>
              <FolderPlus size={14} /> New folder
            </DropdownItem>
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
              {entryActions
                .filter((a) => !a.filesOnly || menuRow.kind !== "directory")
                .map((a) => (
                  <ContextMenuItem key={a.label} onSelect={() => a.run(menuRow, menuTargets)}>
                    {a.label}
                  </ContextMenuItem>
                ))}
              <ContextMenuItem onSelect={() => setRenaming(menuRow.path)}>Rename</ContextMenuItem>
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
