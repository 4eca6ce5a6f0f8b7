// The terminal pane's code and xterm.js load on first use; a connect starts both while its
// handshake runs (and readies an emulator), so the session's pane does not wait for them.

import { emulatorSettled, prepareEmulator } from "./registry";

type PaneModule = typeof import("./TerminalPane");
// A cache: the pane's chunk is loaded once.
let pane: Promise<PaneModule> | null = null;

/** The pane's module, loaded once; a failed load is tried again by the next caller. */
export function loadTerminalPane(): Promise<PaneModule> {
  pane ??= import("./TerminalPane").catch((err: unknown) => {
    pane = null;
    throw err;
  });
  return pane;
}

export function preloadTerminal(): void {
  prepareEmulator();
  loadTerminalPane().catch(() => {});
}

/** Settles once the loads begun so far have finished (tests wait for it before their file ends). */
export async function preloadSettled(): Promise<void> {
  await Promise.allSettled([pane, emulatorSettled()]);
}
