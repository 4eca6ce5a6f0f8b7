// Commands typed in this window's terminals, kept per session in memory only, and the list logic of
// the history dialog.

import { create } from "zustand";
import { terminal } from "@/lib/ipc";
import { SessionMap } from "@/stores/sessionScope";

export const MAX_SESSION_COMMANDS = 500;
export const MAX_COMMAND_LENGTH = 8192;
export const PROMPT_MARKERS = ["$ ", "# ", "% ", "❯ ", "➜ ", "→ ", "> "] as const;
export const DISPLAY_CAP = 800;

// A tab kept across a reconnect keeps what was typed in it.
const typed = new SessionMap<string[]>("typed commands", {
  onRekey: (moved, existing) => (existing ? mergeHistory(existing, moved) : moved),
});

/** The command after the last prompt marker of the line; empty when the line holds none. */
export function extractCommandFromPromptLine(line: string): string {
  const text = line.trimEnd();
  if (!text) return "";
  let cut = -1;
  for (const m of PROMPT_MARKERS) {
    const at = text.lastIndexOf(m);
    if (at >= 0) cut = Math.max(cut, at + m.length);
  }
  if (cut < 0) return "";
  const command = text.slice(cut).trim();
  return command.length > MAX_COMMAND_LENGTH ? "" : command;
}

export function recordSessionCommand(sessionId: string, command: string): void {
  const c = command.trim();
  if (!c || c.length > MAX_COMMAND_LENGTH) return;
  const list = typed.get(sessionId) ?? [];
  if (list[list.length - 1] === c) return;
  list.push(c);
  if (list.length > MAX_SESSION_COMMANDS) list.splice(0, list.length - MAX_SESSION_COMMANDS);
  typed.set(sessionId, list);
}

export function commandsTypedInSession(sessionId: string): string[] {
  return [...(typed.get(sessionId) ?? [])];
}

export function forgetSessionCommands(sessionId: string): void {
  typed.delete(sessionId);
}

/** What the sessions store does on a re-key, by hand. */
export function rekeySessionCommands(oldId: string, newId: string): void {
  typed.rekey(oldId, newId);
}

/** File commands in order, then each typed one unless it repeats the last command so far. */
export function mergeHistory(file: string[], typedCommands: string[]): string[] {
  const out = [...file];
  for (const c of typedCommands) if (out[out.length - 1] !== c) out.push(c);
  return out;
}

export function queryWords(query: string): string[] {
  const q = query.trim().toLowerCase();
  return q ? q.split(/\s+/) : [];
}

export function filterHistory(commands: string[], query: string): string[] {
  const words = queryWords(query);
  if (!words.length) return commands;
  return commands.filter((c) => {
    const lower = c.toLowerCase();
    return words.every((w) => lower.includes(w));
  });
}

/** The rows shown: the newest DISPLAY_CAP of the filtered list, each with its 1-based number. */
export function visibleRows(filtered: string[]): { number: number; command: string }[] {
  const hidden = Math.max(0, filtered.length - DISPLAY_CAP);
  return filtered.slice(hidden).map((command, i) => ({ number: hidden + i + 1, command }));
}

export function historyTitle(source: string | null): string {
  switch (source) {
    case null:
    case "bash":
      return "Bash history";
    case "zsh":
      return "Zsh history";
    case "fish":
      return "Fish history";
    case "powershell":
      return "PowerShell history";
    default:
      return "Shell history";
  }
}

const plural = (n: number) => `${n} ${n === 1 ? "command" : "commands"}`;

export function historyDescription(error: string | null, path: string, merged: number): string {
  if (error) return error;
  if (path) return `${path.split("/").filter(Boolean).pop() ?? path} · ${plural(merged)}`;
  if (merged > 0) return `${plural(merged)} from this session`;
  return "Commands from the host history file, newest at the bottom.";
}

interface HistoryDialogState {
  open: boolean;
  show: () => void;
  close: () => void;
  setOpen: (open: boolean) => void;
}

export const useHistoryDialogStore = create<HistoryDialogState>()((set) => ({
  open: false,
  show: () => set({ open: true }),
  close: () => set({ open: false }),
  setOpen: (open) => set({ open }),
}));

/** The shell's own history file on the server, as the core reads it. */
export const shellHistory = (sessionId: string) => terminal.history(sessionId);
