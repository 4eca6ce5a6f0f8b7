// The window's global shortcuts, decided by a pure function so the rules can
// be tested without a window.
//
// On Linux and in the browser, Ctrl+T, Ctrl+W and Ctrl+K belong to the shell
// while a terminal or a text field has the focus (new tab, delete word, kill
// line), so there the window's own t, w and k need Ctrl+Shift. On macOS the
// Command key never reaches the shell, so Command alone is enough everywhere.

import { isMacOS } from "@/lib/platform";
import type { SessionView } from "@/stores/sessions";

export type GlobalAction =
  | { type: "toggleShortcuts" }
  | { type: "togglePalette" }
  | { type: "toggleAgent" }
  | { type: "openSettings" }
  | { type: "selectView"; view: SessionView }
  | { type: "newTerminal" }
  | { type: "closeTerminal" };

export interface KeyInput {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  target: EventTarget | null;
}

export interface KeyContext {
  sessionActive: boolean;
  hasActiveTerminal: boolean;
  /** Local sessions have only the Terminal view. */
  localSession: boolean;
  mac?: boolean;
}

const TYPING_SELECTOR = 'input, textarea, select, [contenteditable=""], [contenteditable="true"], .xterm, [data-terminal]';

export function isTypingTarget(target: EventTarget | null): boolean {
  const el = target instanceof Element ? target : target instanceof Node ? target.parentElement : null;
  if (!el) return false;
  if ((el as HTMLElement).isContentEditable) return true;
  return el.closest(TYPING_SELECTOR) !== null;
}

const VIEW_KEYS: Record<string, SessionView> = { "1": "terminal", "2": "services", "3": "monitor" };
const SHELL_KEYS = new Set(["t", "w", "k"]);

export function resolveGlobalKey(e: KeyInput, ctx: KeyContext): GlobalAction | null {
  const mac = ctx.mac ?? isMacOS();
  const typing = isTypingTarget(e.target);
  const mod = e.metaKey || e.ctrlKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;

  if (!mod) {
    if (e.key === "?" && !typing && !e.altKey) return { type: "toggleShortcuts" };
    return null;
  }

  if (SHELL_KEYS.has(key) && typing && !mac && !e.metaKey && !e.shiftKey) return null;

  if (key === "a" && e.shiftKey) return { type: "toggleAgent" };
  if (key === "k") return { type: "togglePalette" };
  if (key === ",") return { type: "openSettings" };
  if (key in VIEW_KEYS) {
    if (!ctx.sessionActive) return null;
    const view = VIEW_KEYS[key];
    if (ctx.localSession && view !== "terminal") return null;
    return { type: "selectView", view };
  }
  if (key === "t" && ctx.sessionActive) return { type: "newTerminal" };
  if (key === "w" && ctx.sessionActive && ctx.hasActiveTerminal) return { type: "closeTerminal" };
  return null;
}
