// The session tabs as the connect flow and the reconnect loop both see them: a profile's tabs, what a
// dropped tab resumes with, a line written into its terminals, and the failures both tell apart.

import { errorMessage, isCoreError } from "@/lib/ipc";
import * as registry from "@/features/terminal/registry";
import { useSessionsStore, type SessionEntry } from "@/stores/sessions";
import type { ServerProfile } from "@/features/inventory/types";

export const YELLOW = "\x1b[33m";
export const DIM = "\x1b[2m";
export const RESET = "\x1b[0m";

export class CancelledError extends Error {
  readonly kind = "cancelled";
}

export interface SessionResumeState {
  droppedSessionId: string;
  profileId: string;
  label: string;
  terminals: { title: string }[];
  activeIndex: number;
  currentPath: string;
  localPath: string;
  editorPath: string | null;
  editorDraft: string | null;
}

export function isAuthFailure(err: unknown): boolean {
  if (isCoreError(err) && err.kind === "auth") return true;
  const m = errorMessage(err).toLowerCase();
  return m.includes("authentication") || m.includes("permission denied") || m.includes("credentials");
}

export const sessionsOf = (profileId: string): SessionEntry[] => {
  const s = useSessionsStore.getState();
  return s.order.map((id) => s.sessions[id]).filter((e): e is SessionEntry => !!e && e.snapshot.profileId === profileId);
};

export const isSessionLive = (id: string) => useSessionsStore.getState().sessions[id]?.connectionState === "live";

export function resumeFromSession(entry: SessionEntry, profile?: ServerProfile): SessionResumeState {
  const open = entry.terminals.filter((t) => !t.exited);
  const tabs = (open.length ? open : entry.terminals).map((t) => ({ title: t.title }));
  const index = open.length ? open.findIndex((t) => t.id === entry.activeTerminalId) : entry.terminals.findIndex((t) => t.id === entry.activeTerminalId);
  return {
    droppedSessionId: entry.id,
    profileId: entry.snapshot.profileId ?? profile?.id ?? "",
    label: entry.label || profile?.label || entry.snapshot.host,
    terminals: tabs.length ? tabs : [{ title: "Shell 1" }],
    activeIndex: Math.max(0, index),
    currentPath: "",
    localPath: "",
    editorPath: null,
    editorDraft: null,
  };
}

export function writeLine(entry: SessionEntry, text: string): void {
  for (const t of entry.terminals) registry.writeText(t.id, `\r\n${text}${RESET}\r\n`);
}

/** The sessions store releases the session's scope: terminals, history, file sources and the rest. */
export function removeSession(sessionId: string): void {
  useSessionsStore.getState().remove(sessionId);
}
