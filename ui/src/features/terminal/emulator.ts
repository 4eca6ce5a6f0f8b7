// The xterm.js emulator of one terminal with its add-ons. Loaded with the terminal view, not at start.

import { Terminal, type ITheme } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { WebglAddon } from "@xterm/addon-webgl";
import "@xterm/xterm/css/xterm.css";
import { CursorBlink } from "./cursorBlink";
import { TerminalRenderer, type RendererKind } from "./renderer";
import { patchForOutput } from "./xtermPatches";

export interface EmulatorSettings {
  fontFamily: string;
  fontSize: number;
  cursorBlink: boolean;
  scrollback: number;
}

export interface EmulatorHandlers {
  onData: (text: string) => void;
  onBinary: (text: string) => void;
  onResize: (cols: number, rows: number) => void;
  openLink: (url: string) => void;
  /** Keys the emulator must not turn into input (the window's own chords). */
  ignoreKey: (e: KeyboardEvent) => boolean;
}

/** The rows a terminal shows (its viewport), the cursor's row among them (-1 when scrolled off) and its renderer. */
export interface TerminalView {
  rows: string[];
  cursorRow: number;
  renderer: RendererKind;
}

/** Set on each emulator's host element: the window tests read what a canvas renderer drew through it. */
export interface ViewHost extends HTMLDivElement {
  kavrinView?: () => TerminalView;
}

export interface SearchResults {
  index: number;
  count: number;
}

// Literal #RRGGBB: the only form the search add-on accepts; the terminal is dark in both themes.
const DECORATIONS = {
  matchBackground: "#33445c",
  matchOverviewRuler: "#33445c",
  activeMatchBackground: "#b45309",
  activeMatchColorOverviewRuler: "#f59e0b",
};

function cssVar(name: string, fallback: string): string {
  try {
    const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return v || fallback;
  } catch {
    return fallback;
  }
}

export function buildTheme(): ITheme {
  const bg = cssVar("--terminal-bg", "#11151c");
  return {
    background: bg,
    foreground: cssVar("--terminal-fg", "#e6e9ef"),
    cursor: cssVar("--accent", "#2dd4bf"),
    cursorAccent: bg,
    selectionBackground: "rgba(45, 212, 191, 0.25)",
    black: "#2b3038",
    red: "#f2777a",
    green: "#99c794",
    yellow: "#ffcc66",
    blue: "#6699cc",
    magenta: "#c594c5",
    cyan: "#5fb3b3",
    white: "#d8dee9",
    brightBlack: "#4f5b66",
    brightRed: "#ff8b8e",
    brightGreen: "#b5e0a8",
    brightYellow: "#ffe08a",
    brightBlue: "#8ab8e6",
    brightMagenta: "#dcaddc",
    brightCyan: "#7fd0d0",
    brightWhite: "#ffffff",
  };
}

export class Emulator {
  readonly term: Terminal;
  readonly fit = new FitAddon();
  readonly search = new SearchAddon();
  readonly host: ViewHost;
  readonly renderer: TerminalRenderer;
  private readonly blink: CursorBlink;
  opened = false;

  constructor(settings: EmulatorSettings, handlers: EmulatorHandlers, size?: { cols: number; rows: number }) {
    this.term = new Terminal({
      ...size,
      fontFamily: settings.fontFamily,
      fontSize: settings.fontSize,
      cursorBlink: settings.cursorBlink,
      scrollback: settings.scrollback,
      lineHeight: 1.25,
      cursorStyle: "bar",
      allowProposedApi: true,
      macOptionIsMeta: true,
      theme: buildTheme(),
    });
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.search);
    this.term.loadAddon(new WebLinksAddon((_e, url) => handlers.openLink(url)));
    this.term.loadAddon(new Unicode11Addon());
    this.term.unicode.activeVersion = "11";
    this.term.attachCustomKeyEventHandler((e) => !handlers.ignoreKey(e));
    this.term.onData(handlers.onData);
    // At rest the input element is read-only, so WebKit has no caret to blink; the next key, press
    // or composition makes it editable again before its default action (capture, on the host).
    this.blink = new CursorBlink(this.term, settings.cursorBlink, undefined, (resting) => {
      if (this.term.textarea) this.term.textarea.readOnly = resting;
    });
    this.term.onData(() => this.blink.activity());
    this.term.onWriteParsed(() => this.blink.activity());
    this.term.onBinary(handlers.onBinary);
    this.term.onResize(({ cols, rows }) => handlers.onResize(cols, rows));
    this.renderer = new TerminalRenderer(this.term, () => new WebglAddon());
    this.host = document.createElement("div");
    this.host.className = "k-term-host";
    this.host.setAttribute("data-terminal", "");
    this.host.kavrinView = () => this.view();
    for (const type of ["keydown", "compositionstart", "pointerdown", "paste"]) this.host.addEventListener(type, () => this.blink.activity(), true);
  }

  write(data: Uint8Array | string, done?: () => void): void {
    this.term.write(data, done);
  }

  /** Opens the terminal in `holder` without fitting it there (a spare waiting for its pane). */
  openIn(holder: HTMLElement): void {
    holder.appendChild(this.host);
    this.open();
  }

  attach(container: HTMLElement): void {
    if (this.host.parentElement !== container) container.appendChild(this.host);
    this.open();
    this.refit();
  }

  private open(): void {
    if (this.opened) return;
    this.term.open(this.host);
    this.opened = true;
    patchForOutput(this.term, this.host);
    this.term.textarea?.addEventListener("focus", () => this.blink.activity());
    // The WebGL renderer needs the terminal's element; it replaces the DOM renderer when it loads.
    this.renderer.start();
  }

  view(): TerminalView {
    const buf = this.term.buffer.active;
    const rows: string[] = [];
    for (let r = 0; r < this.term.rows; r++) rows.push(buf.getLine(buf.viewportY + r)?.translateToString(true) ?? "");
    const cursorRow = buf.baseY + buf.cursorY - buf.viewportY;
    return { rows, cursorRow: cursorRow < this.term.rows ? cursorRow : -1, renderer: this.renderer.kind };
  }

  detach(): void {
    this.host.remove();
  }

  refit(): void {
    if (!this.opened) return;
    try {
      this.fit.fit();
    } catch {
      // A container measured mid-animation as zero-sized: the next resize retries.
    }
  }

  /** The cursor's row with the soft-wrapped rows above it, as one line of text. */
  currentInputLine(): string {
    const buf = this.term.buffer.active;
    let row = buf.baseY + buf.cursorY;
    const parts: string[] = [];
    for (;;) {
      const line = buf.getLine(row);
      if (!line) break;
      parts.unshift(line.translateToString(true));
      if (!line.isWrapped || row === 0) break;
      row -= 1;
    }
    return parts.join("");
  }

  /** The selection when there is one, else the last `maxLines` rows up to the cursor. */
  tail(maxLines: number): string {
    const sel = this.term.getSelection().trim();
    if (sel) return sel;
    const buf = this.term.buffer.active;
    const end = buf.baseY + buf.cursorY;
    const rows: string[] = [];
    for (let r = Math.max(0, end - maxLines + 1); r <= end; r++) rows.push((buf.getLine(r)?.translateToString(true) ?? "").trimEnd());
    return rows.join("\n").trimEnd();
  }

  findNext(query: string, incremental: boolean): void {
    if (!query) {
      this.search.clearDecorations();
      return;
    }
    this.search.findNext(query, { incremental, decorations: DECORATIONS });
  }

  findPrevious(query: string): void {
    if (query) this.search.findPrevious(query, { decorations: DECORATIONS });
  }

  onSearchResults(handler: (r: SearchResults) => void): () => void {
    const d = this.search.onDidChangeResults((e) => handler({ index: e.resultIndex, count: e.resultCount }));
    return () => d.dispose();
  }

  /** Applies the settings and the current theme; called on every settings change, so only what changed is set. */
  apply(settings: EmulatorSettings): void {
    const o = this.term.options;
    let changed = false;
    this.blink.setWanted(settings.cursorBlink);
    for (const [key, value] of Object.entries(settings) as [keyof EmulatorSettings, never][]) {
      // The blink follows use as well as the setting (CursorBlink).
      if (key === "cursorBlink") continue;
      if (o[key] !== value) {
        o[key] = value;
        changed = true;
      }
    }
    const theme = buildTheme();
    if (JSON.stringify(theme) !== JSON.stringify(o.theme)) {
      o.theme = theme;
      changed = true;
    }
    if (changed) this.refit();
  }

  dispose(): void {
    this.blink.dispose();
    this.host.remove();
    this.term.dispose();
  }
}
