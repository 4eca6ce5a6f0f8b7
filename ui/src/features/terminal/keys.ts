// The terminal area's own keys, decided by a pure function. The chord is Command on macOS and
// Ctrl+Shift elsewhere (Ctrl alone belongs to the shell there).

export type PaneKeyAction = "find" | "history" | "selectAll" | "copy" | "paste";

export interface PaneKeyInput {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export interface PaneKeyContext {
  mac: boolean;
  /** Focus is in a terminal's emulator. */
  inTerminal: boolean;
  /** Focus is in some other text field (not the emulator, not the find field). */
  inOtherField: boolean;
}

export function resolvePaneKey(e: PaneKeyInput, ctx: PaneKeyContext): PaneKeyAction | null {
  const mod = e.metaKey || e.ctrlKey;
  if (!mod || e.altKey || ctx.inOtherField) return null;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  const chord = ctx.mac ? e.metaKey : e.ctrlKey && e.shiftKey;
  if (key === "h" && e.shiftKey) return "history";
  if (key === "f" && (chord || !ctx.inTerminal)) return "find";
  if (!chord || !ctx.inTerminal) return null;
  if (key === "a") return "selectAll";
  if (!ctx.mac && key === "c") return "copy";
  if (!ctx.mac && key === "v") return "paste";
  return null;
}

/** Off macOS the emulator leaves every Ctrl+Shift+letter to the window instead of the shell. */
export function emulatorIgnores(e: PaneKeyInput, mac: boolean): boolean {
  return !mac && e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && /^[a-z]$/i.test(e.key);
}
