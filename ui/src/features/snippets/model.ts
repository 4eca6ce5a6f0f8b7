// Command snippets as the inventory keeps them, and their placeholders:
// "{{name}}", blanks allowed inside the braces, a name of letters, digits and
// underscores.

import { isLive, newRecord, nowIso, putRecords, useInventoryStore } from "@/features/inventory/store";
import type { InventoryData, SyncedRecord } from "@/stores/inventory";

export interface Snippet extends SyncedRecord {
  name: string;
  command: string;
  description: string;
  tags: string[];
  runImmediately: boolean;
  sortOrder: number;
  useCount: number;
  placeholders: string[];
}

const PLACEHOLDER = /\{\{\s*([A-Za-z0-9_]+)\s*\}\}/g;

export function placeholderNames(command: string): string[] {
  const names: string[] = [];
  for (const m of command.matchAll(PLACEHOLDER)) if (!names.includes(m[1])) names.push(m[1]);
  return names;
}

/** Replaces every placeholder that has a value; the others stay exactly as written. */
export function fillPlaceholders(command: string, values: Record<string, string>): string {
  return command.replace(PLACEHOLDER, (whole, name: string) => (Object.hasOwn(values, name) ? values[name] : whole));
}

export function snippetDefaults(): Omit<Snippet, keyof SyncedRecord> {
  return { name: "New snippet", command: "", description: "", tags: [], runImmediately: false, sortOrder: 0, useCount: 0, placeholders: [] };
}

const put = (record: Snippet, dirty: boolean): void => putRecords("snippets", [record], dirty);

const getSnippet = (id: string): Snippet | undefined => useInventoryStore.getState().snippets[id] as Snippet | undefined;

export function saveSnippet(changes: Partial<Snippet>): Snippet {
  const now = nowIso();
  const existing = changes.id ? getSnippet(changes.id) : undefined;
  const base: Snippet = existing ?? ({ ...newRecord(now), ...snippetDefaults() } as Snippet);
  const merged: Snippet = { ...base, ...changes, id: existing?.id ?? changes.id ?? base.id, updatedAt: now };
  merged.placeholders = placeholderNames(merged.command ?? "");
  put(merged, true);
  return merged;
}

export function deleteSnippet(id: string): void {
  const s = getSnippet(id);
  if (s) put({ ...s, deletedAt: nowIso() }, true);
}

/** A use is not an edit: not marked dirty. */
export function recordSnippetUse(id: string): void {
  const s = getSnippet(id);
  if (s) put({ ...s, useCount: (s.useCount ?? 0) + 1 }, false);
}

/** Live snippets, most used first, then by name. */
export function liveSnippets(state: InventoryData = useInventoryStore.getState()): Snippet[] {
  return (Object.values(state.snippets) as Snippet[])
    .filter(isLive)
    .sort((a, b) => (b.useCount ?? 0) - (a.useCount ?? 0) || (a.name ?? "").localeCompare(b.name ?? ""));
}

/** What the snippet dialog saves: trimmed fields, the name defaulting to the command's first 40 characters. */
export function snippetFromForm(form: { name: string; command: string; description: string; runImmediately: boolean }, id?: string): Partial<Snippet> | null {
  const command = form.command.trim();
  if (!command) return null;
  return {
    ...(id ? { id } : {}),
    name: form.name.trim() || command.slice(0, 40),
    command,
    description: form.description.trim(),
    runImmediately: form.runImmediately,
  };
}

export function matchesSnippetSearch(s: Snippet, search: string): boolean {
  const q = search.toLowerCase();
  return (s.name ?? "").toLowerCase().includes(q) || (s.command ?? "").toLowerCase().includes(q);
}
