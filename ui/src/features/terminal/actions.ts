// What the window does with terminals: open, split, close, restart, reattach after a reconnect,
// send text, activate. Each keeps the core, the emulator registry and both stores in step.

import { terminal } from "@/lib/ipc";
import { useSessionsStore } from "@/stores/sessions";
import { layoutContains, type SplitOrientation } from "@/stores/layout";
import { textToBase64Utf8 } from "./input";
import * as registry from "./registry";

export interface OpenOptions {
  startupCommands?: string[];
  environment?: [string, string][];
  title?: string;
}

/**
 * Asks the core for a shell and readies its emulator, without a tab yet. The shell opens at the
 * size this window's terminals were last fitted to, so in a pane of that shape it never needs a
 * resize, and its first prompt is not drawn twice.
 */
export async function startTerminal(sessionId: string, options: OpenOptions = {}): Promise<string> {
  const size = registry.preferredSize();
  const id = await terminal.open(sessionId, {
    ...size,
    startupCommands: options.startupCommands ?? [],
    environment: options.environment ?? [],
  });
  // Window benches time the phases of a connect from these marks.
  performance.mark?.("kavrin:shell-opened");
  registry.acquire(sessionId, id, size);
  return id;
}

/** "Shell " and the number the session's next tab gets. */
const nextShellTitle = (sessionId: string) => `Shell ${(useSessionsStore.getState().sessions[sessionId]?.terminals.length ?? 0) + 1}`;

/**
 * The tab of a started shell (the given title, else "Shell " and its number), made active and so
 * shown: a split that does not hold it gives way.
 */
export function adoptTerminal(sessionId: string, terminalId: string, title?: string): void {
  useSessionsStore.getState().addTerminal(sessionId, { id: terminalId, title: title ?? nextShellTitle(sessionId), exited: false });
}

export async function openTerminal(sessionId: string, options: OpenOptions = {}): Promise<string> {
  const title = options.title ?? nextShellTitle(sessionId);
  const id = await startTerminal(sessionId, options);
  adoptTerminal(sessionId, id, title);
  return id;
}

export async function splitTerminal(sessionId: string, orientation: SplitOrientation): Promise<string> {
  const active = useSessionsStore.getState().sessions[sessionId]?.activeTerminalId;
  if (!active) return openTerminal(sessionId);
  const title = nextShellTitle(sessionId);
  const id = await startTerminal(sessionId);
  // The split first: the new tab then joins a layout that holds it, which keeps the split.
  useSessionsStore.getState().applySplit(sessionId, active, id, orientation);
  adoptTerminal(sessionId, id, title);
  return id;
}

/** Makes the terminal active; outside the current split the split is left so it shows. */
export function activateTerminal(sessionId: string, terminalId: string): void {
  useSessionsStore.getState().activateTerminal(sessionId, terminalId);
}

export async function closeTerminal(sessionId: string, terminalId: string): Promise<void> {
  try {
    await terminal.close(sessionId, terminalId);
  } catch {
    // Already gone in the core: the tab goes all the same.
  }
  registry.dispose(terminalId);
  const sessions = useSessionsStore.getState();
  sessions.removeTerminal(sessionId, terminalId);
  // The tab that becomes active may lie outside the split; it must still be the one shown.
  const e = useSessionsStore.getState().sessions[sessionId];
  if (e?.activeTerminalId && e.terminalLayout && !layoutContains(e.terminalLayout, e.activeTerminalId)) sessions.setTerminalLayout(sessionId, null);
}

function replaceTab(sessionId: string, oldId: string, newId: string, fallbackTitle: string): void {
  const old = useSessionsStore.getState().sessions[sessionId]?.terminals.find((t) => t.id === oldId);
  useSessionsStore.getState().replaceTerminal(sessionId, oldId, { id: newId, title: old?.title || fallbackTitle, exited: false });
}

/** After a reconnect: a new shell under the old output, with a green "— reconnected —" line. */
export async function reattachTerminal(sessionId: string, terminalId: string, options: OpenOptions = {}): Promise<string> {
  const { cols, rows } = registry.dimensions(terminalId);
  const id = await terminal.open(sessionId, { cols, rows, startupCommands: options.startupCommands ?? [], environment: options.environment ?? [] });
  registry.rebind(terminalId, sessionId, id);
  registry.writeText(id, "\r\n\x1b[32m— reconnected —\x1b[0m\r\n");
  replaceTab(sessionId, terminalId, id, "Shell");
  return id;
}

/** A fresh shell in the tab's place; the old scrollback goes with the old shell. */
export async function restartTerminal(sessionId: string, terminalId: string): Promise<string> {
  const { cols, rows } = registry.dimensions(terminalId);
  const id = await terminal.open(sessionId, { cols, rows, startupCommands: [], environment: [] });
  await terminal.close(sessionId, terminalId).catch(() => {});
  registry.acquire(sessionId, id, { cols, rows });
  registry.dispose(terminalId);
  replaceTab(sessionId, terminalId, id, "Shell");
  return id;
}

/** Writes text to one terminal (never broadcast), with a line feed when it is to run. */
export function sendToTerminal(sessionId: string, terminalId: string, text: string, execute = false): void {
  const data = execute && !text.endsWith("\n") ? `${text}\n` : text;
  terminal.write(sessionId, terminalId, textToBase64Utf8(data)).catch(() => {});
  registry.focus(terminalId);
}
