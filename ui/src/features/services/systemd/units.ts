// The Systemd tab's reads and rules: the unit list and the unit-file search in the query cache, which
// rows a filter shows, the enable/disable button of a unit, and the template a new unit is made from.

import { useQuery } from "@tanstack/react-query";
import { systemd } from "@/lib/ipc";
import { queryClient } from "@/lib/queryClient";
import type { SystemdAction, SystemdUnit, UnitTemplate } from "@/types/ipc";
import { ensureSudoPasswordForSession } from "../sudoPassword";

export const JOURNAL_LINES = 150;
export const SEARCH_DEBOUNCE_MS = 350;
export const SEARCH_MIN_CHARS = 2;

export const systemdListKey = (sessionId: string) => ["systemd", "list", sessionId] as const;
export const systemdFilesKey = (sessionId: string, search: string) => ["systemd", "files", sessionId, search] as const;

export function useUnits(sessionId: string) {
  return useQuery({
    queryKey: systemdListKey(sessionId),
    queryFn: async () => systemd.list(sessionId, null, "system", await ensureSudoPasswordForSession(sessionId)),
    staleTime: 30_000,
    retry: false,
  });
}

/** Unit files that mention the search text; asked only for a text of two characters or more. */
export function useUnitFileSearch(sessionId: string, search: string) {
  return useQuery({
    queryKey: systemdFilesKey(sessionId, search),
    queryFn: async () => systemd.searchFiles(sessionId, search, "system", await ensureSudoPasswordForSession(sessionId)),
    enabled: search.length >= SEARCH_MIN_CHARS,
    staleTime: 15_000,
    retry: false,
  });
}

export const refreshUnits = (sessionId: string) => void queryClient.invalidateQueries({ queryKey: systemdListKey(sessionId) });

export async function unitJournal(sessionId: string, unit: string, sudo?: string | null): Promise<string> {
  return systemd.journal(sessionId, unit, JOURNAL_LINES, "system", sudo === undefined ? await ensureSudoPasswordForSession(sessionId) : sudo);
}

/** A unit named only by the unit-file search, shown like a stopped unit. */
export function fileMatchRow(name: string): SystemdUnit {
  return { name, loadState: "loaded", activeState: "inactive", subState: "dead", description: "Matched in unit file", scope: "system", unitFileState: "" };
}

/**
 * The rows for a filter: the listed units whose name or description holds the needle (any case;
 * all of them for no needle), then, when the search answered for this very needle, each unit file
 * match not among them: the listed unit of that name, else a placeholder.
 */
export function unitRows(units: readonly SystemdUnit[], needle: string, searched: string, fileMatches: readonly string[] | undefined): SystemdUnit[] {
  const q = needle.toLowerCase();
  const matches = q ? units.filter((u) => u.name.toLowerCase().includes(q) || u.description.toLowerCase().includes(q)) : [...units];
  if (!fileMatches || fileMatches.length === 0 || searched !== needle) return matches;
  const shown = new Set(matches.map((u) => u.name));
  const byName = new Map(units.map((u) => [u.name, u]));
  for (const name of fileMatches) {
    if (shown.has(name)) continue;
    shown.add(name);
    matches.push(byName.get(name) ?? fileMatchRow(name));
  }
  return matches;
}

export interface EnableControl {
  label: "Enable" | "Disable";
  action: Extract<SystemdAction, "enable" | "disable">;
  disabled: boolean;
  tooltip: string | null;
}

/** What the enable/disable button offers for a unit-file state ("static", "masked"… cannot be toggled). */
export function unitEnableControl(unitFileState: string): EnableControl {
  const state = unitFileState.toLowerCase();
  if (state.startsWith("enabled")) return { label: "Disable", action: "disable", disabled: false, tooltip: null };
  if (state === "disabled") return { label: "Enable", action: "enable", disabled: false, tooltip: null };
  return { label: "Enable", action: "enable", disabled: true, tooltip: "This unit cannot be enabled or disabled" };
}

export interface UnitForm {
  name: string;
  description: string;
  workingDirectory: string;
  execStart: string;
  user: string;
  environmentFile: string;
  restart: string;
}

export const emptyUnitForm = (): UnitForm => ({ name: "", description: "", workingDirectory: "", execStart: "", user: "", environmentFile: "", restart: "on-failure" });

export const canCreateUnit = (f: UnitForm): boolean => f.name.trim() !== "" && f.execStart.trim() !== "";

/** The template sent for the form; the fields not named here keep the core's defaults. */
export function unitTemplate(f: UnitForm): UnitTemplate {
  const orNull = (v: string) => v.trim() || null;
  const name = f.name.trim();
  return {
    name,
    description: f.description.trim() || name,
    workingDirectory: orNull(f.workingDirectory),
    execStart: f.execStart.trim(),
    user: orNull(f.user),
    environmentFile: orNull(f.environmentFile),
    restart: f.restart.trim() || "on-failure",
  };
}

/** The folder that holds a picked path ("/" for a path at the root). */
export function parentFolder(path: string): string {
  const cut = path.replace(/\/+$/, "").lastIndexOf("/");
  return cut <= 0 ? "/" : path.slice(0, cut);
}

/** Where the ExecStart picker opens: the working directory, else what ExecStart holds, else "/". */
export const execStartPickerStart = (f: UnitForm): string => f.workingDirectory.trim() || f.execStart.trim() || "/";

export { systemd };
