// Pane logic that needs no view: filtering, sorting, selection, junk names
// and the wording of the pane's questions.

import type { FsEntry } from "@/types/ipc";
import { basename, parentPath } from "@/lib/format";

export type SortColumn = "name" | "size" | "modified" | "mode";
export interface SortOrder {
  column: SortColumn;
  ascending: boolean;
}
export const DEFAULT_SORT: SortOrder = { column: "name", ascending: true };

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
export const compareNames = (a: string, b: string) => collator.compare(a, b);

/** Hidden entries go unless shown; a filter keeps names containing it, both lower-cased. */
export function filterEntries(entries: FsEntry[], showHidden: boolean, filter: string): FsEntry[] {
  const q = filter.trim().toLowerCase();
  return entries.filter((e) => (showHidden || !e.isHidden) && (!q || e.name.toLowerCase().includes(q)));
}

function columnValue(e: FsEntry, column: SortColumn): number {
  switch (column) {
    case "size":
      return e.sizeBytes;
    case "modified":
      return e.modifiedAt ?? 0;
    case "mode":
      return e.permissions;
    default:
      return 0;
  }
}

/** Directories first whatever the order; descending reverses only within each group. */
export function sortEntries(entries: FsEntry[], order: SortOrder): FsEntry[] {
  const dir = order.ascending ? 1 : -1;
  return entries
    .map((e, i) => ({ e, i }))
    .sort((x, y) => {
      const dx = x.e.kind === "directory" ? 0 : 1;
      const dy = y.e.kind === "directory" ? 0 : 1;
      if (dx !== dy) return dx - dy;
      let c = order.column === "name" ? 0 : columnValue(x.e, order.column) - columnValue(y.e, order.column);
      if (c === 0) c = compareNames(x.e.name, y.e.name);
      return c !== 0 ? c * dir : x.i - y.i;
    })
    .map((x) => x.e);
}

/** Clicking the sorted column flips it; another column sorts ascending. */
export function nextSort(current: SortOrder, column: SortColumn): SortOrder {
  return current.column === column ? { column, ascending: !current.ascending } : { column, ascending: true };
}

export const isRoot = (path: string) => path !== "" && parentPath(path) === path;

// ---- selection ------------------------------------------------------------------

export function pathsInRange(paths: string[], from: string, to: string): string[] {
  const a = paths.indexOf(from);
  const b = paths.indexOf(to);
  if (a < 0 && b < 0) return [];
  if (a < 0) return [to];
  if (b < 0) return [from];
  return paths.slice(Math.min(a, b), Math.max(a, b) + 1);
}

export interface Selection {
  selected: Set<string>;
  anchor: string | null;
}

export function applyClickSelection(
  paths: string[],
  selected: Set<string>,
  anchor: string | null,
  clicked: string,
  additive: boolean,
  range: boolean,
): Selection {
  if (additive) {
    const next = new Set(selected);
    if (next.has(clicked)) next.delete(clicked);
    else next.add(clicked);
    return { selected: next, anchor: clicked };
  }
  if (range && anchor !== null) return { selected: new Set(pathsInRange(paths, anchor, clicked)), anchor };
  return { selected: new Set([clicked]), anchor: clicked };
}

export function applyArrowSelection(
  paths: string[],
  selected: Set<string>,
  anchor: string | null,
  cursor: string | null,
  direction: 1 | -1,
  extend: boolean,
): Selection & { cursor: string | null } {
  if (paths.length === 0) return { selected, anchor, cursor };
  const from = cursor ?? anchor;
  const at = from === null ? -1 : paths.indexOf(from);
  const idx = at < 0 ? 0 : Math.min(paths.length - 1, Math.max(0, at + direction));
  const target = paths[idx];
  if (extend && anchor !== null) return { selected: new Set(pathsInRange(paths, anchor, target)), anchor, cursor: target };
  return { selected: new Set([target]), anchor: target, cursor: target };
}

/** A row action applies to the selection when the row is in it, else to the row alone. */
export function actionTargets(entries: FsEntry[], selected: Set<string>, row: FsEntry): FsEntry[] {
  return selected.has(row.path) ? entries.filter((e) => selected.has(e.path)) : [row];
}

// ---- junk names of other systems, never uploaded --------------------------------

const JUNK = new Set([".ds_store", ".appledouble", "__macosx", "thumbs.db", "desktop.ini"]);

export function isOsJunkName(name: string): boolean {
  const n = name.trim();
  if (!n) return false;
  return n.startsWith("._") || JUNK.has(n.toLowerCase());
}

export function filterDroppedPaths(paths: string[]): string[] {
  return paths.filter((p) => {
    const cut = p.replace(/[/\\]+$/, "");
    const last = cut.split(/[/\\]/).pop() ?? "";
    return !isOsJunkName(last);
  });
}

// ---- wording of the pane's questions --------------------------------------------

export function deleteQuestion(targets: FsEntry[]): { title: string; description: string } {
  const anyDir = targets.some((t) => t.kind === "directory");
  const title =
    targets.length > 1
      ? `Delete ${targets.length} items?`
      : targets[0].kind === "directory"
        ? `Delete the folder ${targets[0].name}?`
        : `Delete ${targets[0].name}?`;
  return {
    title,
    description: anyDir ? "Folders go with everything inside them, and there is no undo." : "There is no undo.",
  };
}

export const deletedNotice = (targets: FsEntry[]) =>
  targets.length === 1 ? `Deleted ${targets[0].name}` : `Deleted ${targets.length} items`;

export const PERMISSIONS_ERROR = "Enter an octal value such as 644 or 755.";

/** Three or four octal digits, read as octal; anything else is refused. */
export function parseMode(value: string): number | null {
  const v = value.trim();
  return /^[0-7]{3,4}$/.test(v) ? parseInt(v, 8) : null;
}

export const modeText = (permissions: number) => permissions.toString(8).padStart(3, "0");

/** The new path of a rename, or null when there is nothing to do. */
export function renameTarget(path: string, value: string): string | null {
  const name = value.trim();
  if (!name || name === basename(path)) return null;
  const parent = parentPath(path);
  return parent === "/" ? `/${name}` : `${parent}/${name}`;
}

// ---- wording and checks of the frame's prompts ---------------------------------------

export const queuedNotice = (n: number) => `Queued ${n === 1 ? "1 entry" : `${n} entries`}`;

export const ARCHIVE_NAME_ERROR = "Use a .tar.gz, .tgz, .tar or .zip name.";
export const archiveNameError = (v: string) => (/\.(tar\.gz|tgz|tar|zip)$/i.test(v.trim()) ? null : ARCHIVE_NAME_ERROR);

/** Title, folder and suggested name of the archive prompt; the archive lands beside the first target. */
export function compressDefaults(targets: FsEntry[]): { title: string; folder: string; name: string } {
  const one = targets.length === 1;
  return {
    title: one ? `Compress ${targets[0].name}` : `Compress ${targets.length} entries`,
    folder: parentPath(targets[0].path),
    name: one ? `${targets[0].name}.tar.gz` : "archive.tar.gz",
  };
}

/** A new file's name: one path component that is not in the folder yet. */
export function newFileError(value: string, existing: string[]): string | null {
  const name = value.trim();
  if (!name) return null; // the prompt's own empty check speaks
  if (name === "." || name === ".." || name.includes("/")) return "Enter a name without “/”.";
  if (existing.includes(name)) return `${name} already exists.`;
  return null;
}
