// Drag and drop of file rows: the one in-window drag, hit-testing of panes and
// folder rows under a window point, the reading of files dropped in from the
// desktop, and the planning of moves and copies within a pane.

import { basename, isUnderPath, joinPath, parentPath } from "@/lib/format";
import { isDragChrome } from "@/lib/pointerDrag";
import type { PaneSide } from "./source";

export interface DragPayload {
  side: PaneSide;
  sessionId: string;
  paths: string[];
}

// Kept here rather than in the drag's data transfer: the web view strips
// custom types and often empties the data on drop.
let active: DragPayload | null = null;
export const setActiveDrag = (p: DragPayload) => void (active = p);
export const peekActiveDrag = (): DragPayload | null => active;
export const clearActiveDrag = () => void (active = null);

export interface PaneTarget {
  side: PaneSide;
  sessionId: string;
  path: string;
}

const PANE = "[data-file-pane]";

function paneOf(el: Element): HTMLElement | null {
  return el.closest<HTMLElement>(PANE);
}

function targetOfPane(pane: HTMLElement, dir: string | null): PaneTarget {
  return {
    side: pane.dataset.filePane === "local" ? "local" : "remote",
    sessionId: pane.dataset.sessionId ?? "",
    path: dir ?? pane.dataset.panePath ?? "",
  };
}

const contains = (el: Element, x: number, y: number) => {
  const r = el.getBoundingClientRect();
  return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom;
};

function elementsAt(x: number, y: number): Element[] {
  const all = typeof document.elementsFromPoint === "function" ? document.elementsFromPoint(x, y) : [];
  return all.filter((el) => !isDragChrome(el));
}

/** The pane and folder under a window point: a folder row's path, else the pane's own folder. */
export function paneTargetAt(x: number, y: number): PaneTarget | null {
  for (const el of elementsAt(x, y)) {
    const pane = paneOf(el);
    if (!pane) continue;
    const row = el.closest<HTMLElement>("[data-drop-dir]");
    return targetOfPane(pane, row && pane.contains(row) ? (row.dataset.dropDir ?? null) : null);
  }
  for (const pane of document.querySelectorAll<HTMLElement>(PANE)) {
    if (contains(pane, x, y)) return targetOfPane(pane, null);
  }
  return null;
}

/** The folder row under a point, optionally only inside one element. */
export function dropDirAt(x: number, y: number, root?: Element | null): string | null {
  for (const el of elementsAt(x, y)) {
    const row = el.closest<HTMLElement>("[data-drop-dir]");
    if (row && (!root || root.contains(row))) return row.dataset.dropDir ?? null;
  }
  const scope: ParentNode = root ?? document;
  for (const row of scope.querySelectorAll<HTMLElement>("[data-drop-dir]")) {
    if (!isDragChrome(row) && contains(row, x, y)) return row.dataset.dropDir ?? null;
  }
  return null;
}

export const IN_WINDOW_TYPES = ["application/x-kavrin-local", "application/x-kavrin-remote"];

/** A drag of files from the desktop, never one of our own rows. */
export function isOsFileDrag(dt: DataTransfer | null): boolean {
  if (!dt || active) return false;
  const types = Array.from(dt.types ?? []);
  if (types.some((t) => IN_WINDOW_TYPES.includes(t))) return false;
  return types.includes("Files") || types.includes("text/uri-list");
}

/** A dropped text as a local path: plain paths as they are, file URLs decoded; comments give nothing. */
export function normalizeDroppedPath(text: string): string | null {
  const t = text.trim();
  if (!t || t.startsWith("#")) return null;
  if (!t.startsWith("file:")) return t;
  try {
    const u = new URL(t);
    const p = decodeURIComponent(u.pathname);
    return p || null;
  } catch {
    return null;
  }
}

/** Shell event positions are in device pixels; a nonsense factor counts as 1. */
export function eventPointToCss(p: { x: number; y: number }, scale: number): { x: number; y: number } {
  const f = scale > 0 ? scale : 1;
  return { x: p.x / f, y: p.y / f };
}

export const FOLDER_INTO_ITSELF = "Cannot place a folder inside itself.";

export interface PaneJob {
  from: string;
  to: string;
}

/**
 * Moves or copies of dragged paths into a folder of the same pane. A folder
 * dropped into itself (or below) is refused; a move onto the folder that
 * already holds the item is dropped.
 */
export function planPaneJobs(paths: string[], target: string, copy: boolean): { error: string } | { jobs: PaneJob[] } {
  if (paths.some((p) => isUnderPath(target, p))) return { error: FOLDER_INTO_ITSELF };
  const jobs = paths
    .filter((p) => copy || parentPath(p) !== target)
    .map((p) => ({ from: p, to: joinPath(target, basename(p)) }));
  return { jobs };
}

export function paneJobsNotice(jobs: PaneJob[], copy: boolean): string {
  const verb = copy ? "Copied" : "Moved";
  return jobs.length === 1 ? `${verb} ${basename(jobs[0].from)}` : `${verb} ${jobs.length} items`;
}

// The same desktop drop may arrive twice (the shell's event and a retry): take it once.
export const DROP_DEDUPE_MS = 800;
let lastDrop: { key: string; at: number } | null = null;

export function takeDrop(paths: string[], target: PaneTarget, now = Date.now()): boolean {
  const key = `${paths.join("\0")}\0${target.side}\0${target.sessionId}\0${target.path}`;
  if (lastDrop && lastDrop.key === key && now - lastDrop.at < DROP_DEDUPE_MS) return false;
  lastDrop = { key, at: now };
  return true;
}

export const resetDropMemory = () => void (lastDrop = null);
