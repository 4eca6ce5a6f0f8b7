// One emulator per open terminal, keyed by terminal id, alive whether or not its pane is shown, so
// output keeps flowing into a hidden tab and switching views keeps the scrollback. The emulator
// module (xterm.js) loads with the first terminal; output that arrives meanwhile waits in order.
//
// Flow control: `write` answers a promise that settles once the emulator has parsed the chunk. The
// event bridge hands it back to the shell, which acknowledges the bytes to the core only then, so a
// shell that prints faster than the emulator parses is paused at the source instead of overrunning
// xterm.js's write buffer (which drops data past its limit).
//
// Output is coalesced by the emulator's pace: output that arrives while the emulator is idle goes to
// it at once (a prompt or an echo shows without waiting for a frame); what arrives while it parses
// waits and goes as one write with one parse receipt once that parse is done. The emulator is thus
// never idle while output waits, and never holds more than the batch it parses and the next; it
// parses in slices of its own, between which the window's input and frames are handled.

import { fromBase64 } from "@/lib/base64";
import { terminal } from "@/lib/ipc";
import { openExternalUrl } from "@/lib/links";
import { isMacOS } from "@/lib/platform";
import { useSettingsStore } from "@/stores/settings";
import type { Emulator, EmulatorSettings, SearchResults } from "./emulator";
import { extractCommandFromPromptLine, recordSessionCommand } from "./history";
import { disposeSessionScope, SessionMap } from "@/stores/sessionScope";
import { binaryToBase64, textToBase64Utf8, writeBroadcast } from "./input";
import { emulatorIgnores } from "./keys";
import { captureOutput } from "./recording";

type Emu = typeof import("./emulator");

interface Pending {
  data: Uint8Array | string;
  done?: () => void;
}

export interface RegistryEntry {
  sessionId: string;
  terminalId: string;
  emulator: Emulator | null;
  container: HTMLElement | null;
  pending: Pending[];
  searchHandlers: Set<(r: SearchResults) => void>;
  /** Receipts of output not yet parsed; settled on dispose so no acknowledgement is lost. */
  receipts: Set<() => void>;
  /** Output waiting for the emulator to finish its batch, with the receipts it settles once parsed. */
  coalesced: { chunks: Uint8Array[]; receipts: (() => void)[] };
  /** Batches handed to the emulator and not parsed yet. */
  batches: number;
  ready: Promise<void>;
  /** The size the shell was opened at; the emulator starts at it. */
  size?: TerminalSize;
}

export interface TerminalSize {
  cols: number;
  rows: number;
}

// xterm.js parses a written piece whole and yields to the page only between pieces, so pieces stay
// small enough to parse within a frame's slice.
const WRITE_PIECE_BYTES = 16 * 1024;

/**
 * The chunks joined and cut again into pieces of at most `size` bytes. A piece that lies inside one
 * chunk (a flood's chunks are many pieces long) is a view of it, not a copy.
 */
export function repiece(chunks: Uint8Array[], size: number): Uint8Array[] {
  let total = 0;
  for (const c of chunks) total += c.length;
  const pieces: Uint8Array[] = [];
  let piece: Uint8Array | null = null;
  let at = 0;
  for (const c of chunks) {
    for (let from = 0; from < c.length; ) {
      const left = c.length - from;
      if (!piece && (left >= size || left === total)) {
        const n = Math.min(left, size);
        pieces.push(c.subarray(from, from + n));
        from += n;
        total -= n;
        continue;
      }
      piece ??= new Uint8Array(Math.min(size, total));
      const n = Math.min(left, piece.length - at);
      piece.set(c.subarray(from, from + n), at);
      at += n;
      from += n;
      total -= n;
      if (at === piece.length) {
        pieces.push(piece);
        piece = null;
        at = 0;
      }
    }
  }
  return pieces;
}

/** Hands an entry's coalesced output to the emulator; the last piece's parse settles the receipts. */
function flushCoalesced(e: RegistryEntry): void {
  const { chunks, receipts } = e.coalesced;
  if (chunks.length === 0) return;
  e.coalesced = { chunks: [], receipts: [] };
  const pieces = repiece(chunks, WRITE_PIECE_BYTES);
  e.batches += 1;
  const settle = () => {
    for (const done of receipts) done();
    outputShown(e.sessionId);
    e.batches -= 1;
    // What came in meanwhile goes next, as one batch.
    if (e.batches === 0 && entries.get(e.terminalId) === e) flushCoalesced(e);
  };
  if (pieces.length === 0) {
    enqueue(e, "", settle);
    return;
  }
  pieces.forEach((p, i) => enqueue(e, p, i === pieces.length - 1 ? settle : undefined));
}

// Sessions waiting for their first parsed output (the workspace holds its files pane back until then).
// A waiter is answered when its session goes, too.
const firstOutput = new SessionMap<{ seen: Promise<void>; resolve: () => void }>("first-output waiters", {
  release: (w) => w.resolve(),
});
const sessionsWithOutput = new SessionMap<true>("sessions with output");

function outputShown(sessionId: string): void {
  sessionsWithOutput.set(sessionId, true);
  firstOutput.get(sessionId)?.resolve();
  firstOutput.delete(sessionId);
}

/** Settles once a terminal of the session has parsed output (at once when one has; also when the session goes). */
export function sessionOutputShown(sessionId: string): Promise<void> {
  if (sessionsWithOutput.has(sessionId)) return Promise.resolve();
  let w = firstOutput.get(sessionId);
  if (!w) {
    let resolve!: () => void;
    const seen = new Promise<void>((r) => (resolve = r));
    w = { seen, resolve };
    firstOutput.set(sessionId, w);
  }
  return w.seen;
}

// Keyed by terminal for the output path; released per session through `terminalsOf` below.
const entries = new Map<string, RegistryEntry>();
// Each session's terminal ids, so its emulators go with it; a kept tab's move to a new session id
// carries them (their entries are re-bound as their shells reattach).
const terminalsOf = new SessionMap<Set<string>>("terminal emulators", {
  onRekey: (moved, existing) => new Set([...(existing ?? []), ...moved]),
  release: (ids) => {
    for (const id of ids) dispose(id);
  },
});

function track(sessionId: string, terminalId: string): void {
  const ids = terminalsOf.get(sessionId) ?? terminalsOf.set(sessionId, new Set());
  ids.add(terminalId);
}

function untrack(sessionId: string, terminalId: string): void {
  const ids = terminalsOf.get(sessionId);
  if (!ids) return;
  ids.delete(terminalId);
  if (ids.size === 0) terminalsOf.delete(sessionId);
}
// A cache: the emulator module, loaded once for the page.
let emuModule: Emu | null = null;
let emuLoading: Promise<Emu> | null = null;

function loadEmulator(): Promise<Emu> {
  emuLoading ??= import("./emulator").then((m) => (emuModule = m));
  return emuLoading;
}

/** Starts loading xterm.js ahead of the first terminal (the terminal view calls it on mount). */
export function preloadEmulator(): void {
  void loadEmulator();
}

/** Settles once a load of xterm.js that has begun has finished (at once when none has begun). */
export async function emulatorSettled(): Promise<void> {
  if (emuLoading) await emuLoading;
}

function settings(): EmulatorSettings {
  const s = useSettingsStore.getState();
  return {
    fontFamily: s.terminalFontFamily,
    fontSize: s.terminalFontSize,
    cursorBlink: s.terminalCursorBlink,
    scrollback: s.terminalScrollback,
  };
}

function onTyped(e: RegistryEntry, text: string): void {
  if (text === "\r" && e.emulator) {
    const command = extractCommandFromPromptLine(e.emulator.currentInputLine());
    if (command) recordSessionCommand(e.sessionId, command);
  }
  writeBroadcast(e.sessionId, e.terminalId, textToBase64Utf8(text));
}

// The size the last fitted terminal of this window took; a new shell opens at it, as its pane will
// most likely have the same shape (80 by 24 before any terminal was fitted).
let lastFit: TerminalSize | null = null;

export function preferredSize(): TerminalSize {
  return lastFit ? { ...lastFit } : { cols: 80, rows: 24 };
}

/** The entry an emulator's input and size changes go to; a spare's is set when a terminal takes it. */
interface Route {
  e: RegistryEntry | null;
}

function buildEmulator(m: Emu, route: Route, size?: TerminalSize): Emulator {
  return new m.Emulator(
    settings(),
    {
      onData: (text) => route.e && onTyped(route.e, text),
      onBinary: (text) => route.e && writeBroadcast(route.e.sessionId, route.e.terminalId, binaryToBase64(text)),
      onResize: (cols, rows) => {
        const e = route.e;
        if (!e) return;
        lastFit = { cols, rows };
        void terminal.resize(e.sessionId, e.terminalId, cols, rows).catch(() => {});
      },
      openLink: (url) => void openExternalUrl(url),
      ignoreKey: (k) => emulatorIgnores(k, isMacOS()),
    },
    size,
  );
}

// One emulator built and opened ahead of need, while a connect's handshake leaves the page idle:
// building and opening xterm.js costs the page tens of milliseconds, which then no longer stand
// between a shell's answer and its first output on screen. It waits in a holder that is laid out
// (xterm.js measures its cells) but never seen, and moves into the pane of the terminal that takes it.
let spare: { emu: Emulator; route: Route } | null = null;
let spareHolder: HTMLElement | null = null;

function hiddenHolder(): HTMLElement {
  const el = document.createElement("div");
  el.setAttribute("aria-hidden", "true");
  el.style.cssText = "position:fixed;left:0;top:0;width:960px;height:600px;visibility:hidden;pointer-events:none;overflow:hidden;z-index:-1";
  document.body.appendChild(el);
  return el;
}

function makeSpare(m: Emu): void {
  if (spare || typeof document === "undefined") return;
  try {
    spareHolder ??= hiddenHolder();
    const route: Route = { e: null };
    const emu = buildEmulator(m, route, preferredSize());
    emu.openIn(spareHolder);
    spare = { emu, route };
  } catch (err) {
    // The next terminal builds its own.
    console.error("the spare terminal emulator could not be made", err);
  }
}

/** Loads xterm.js and readies one emulator ahead of the next terminal (a connect calls it as it starts). */
export function prepareEmulator(): void {
  loadEmulator().then(makeSpare, () => {});
}

function takeSpare(e: RegistryEntry): Emulator | null {
  const s = spare;
  if (!s) return null;
  spare = null;
  const want = e.size ?? { cols: 80, rows: 24 };
  // Still without a route, so this resize goes nowhere: the shell was opened at `want` already.
  if (s.emu.term.cols !== want.cols || s.emu.term.rows !== want.rows) s.emu.term.resize(want.cols, want.rows);
  s.route.e = e;
  return s.emu;
}

function createEmulator(m: Emu, e: RegistryEntry): void {
  if (e.emulator || entries.get(e.terminalId) !== e) return;
  const emu = takeSpare(e) ?? buildEmulator(m, { e }, e.size);
  e.emulator = emu;
  emu.onSearchResults((r) => e.searchHandlers.forEach((h) => h(r)));
  for (const p of e.pending.splice(0)) emu.write(p.data, p.done);
  if (e.container) emu.attach(e.container);
}

// Output of ids no emulator knows yet (a terminal whose open has not answered, a deploy hook not
// adopted yet) is held briefly and handed over when the id is acquired.
const EARLY_TTL_MS = 5000;
const EARLY_MAX_IDS = 32;
const EARLY_MAX_BYTES = 256 * 1024;
// Module-level: these ids belong to no session yet; the buffer is bounded and expires on its own.
const early = new Map<string, { at: number; bytes: number; chunks: Uint8Array[] }>();

function holdEarly(terminalId: string, bytes: Uint8Array): void {
  const now = Date.now();
  for (const [id, h] of early) if (now - h.at > EARLY_TTL_MS) early.delete(id);
  let h = early.get(terminalId);
  if (!h) {
    if (early.size >= EARLY_MAX_IDS) early.delete(early.keys().next().value as string);
    h = { at: now, bytes: 0, chunks: [] };
    early.set(terminalId, h);
  }
  if (h.bytes + bytes.length > EARLY_MAX_BYTES) return;
  h.bytes += bytes.length;
  h.chunks.push(bytes);
}

function enqueue(e: RegistryEntry, data: Uint8Array | string, done?: () => void): void {
  if (e.emulator) e.emulator.write(data, done);
  else e.pending.push({ data, done });
}

/** The terminal's entry, made when new; `size` is what its shell was opened at (80 by 24 when not given). */
export function acquire(sessionId: string, terminalId: string, size?: TerminalSize): RegistryEntry {
  const existing = entries.get(terminalId);
  if (existing) return existing;
  let resolveReady!: () => void;
  const e: RegistryEntry = {
    sessionId,
    terminalId,
    emulator: null,
    container: null,
    pending: [],
    searchHandlers: new Set(),
    receipts: new Set(),
    coalesced: { chunks: [], receipts: [] },
    batches: 0,
    ready: new Promise((r) => (resolveReady = r)),
    size,
  };
  entries.set(terminalId, e);
  track(sessionId, terminalId);
  const held = early.get(terminalId);
  if (held) {
    early.delete(terminalId);
    for (const c of held.chunks) e.pending.push({ data: c });
  }
  if (emuModule) {
    createEmulator(emuModule, e);
    resolveReady();
  } else {
    loadEmulator().then(
      (m) => {
        createEmulator(m, e);
        resolveReady();
      },
      (err) => console.error("the terminal emulator could not be loaded", err),
    );
  }
  return e;
}

export function lookup(terminalId: string): RegistryEntry | undefined {
  return entries.get(terminalId);
}

/** Resolves once the terminal's emulator exists (immediately for unknown ids). */
export function whenReady(terminalId: string): Promise<void> {
  return entries.get(terminalId)?.ready ?? Promise.resolve();
}

/** Moves an entry to a new id and session, keeping its emulator and scrollback. */
export function rebind(oldTerminalId: string, sessionId: string, terminalId: string): RegistryEntry {
  const e = entries.get(oldTerminalId);
  if (!e) return acquire(sessionId, terminalId);
  entries.delete(oldTerminalId);
  untrack(e.sessionId, oldTerminalId);
  e.sessionId = sessionId;
  e.terminalId = terminalId;
  entries.set(terminalId, e);
  track(sessionId, terminalId);
  return e;
}

/**
 * Hands one Base64 chunk of output to the terminal (and its recording). The promise settles once
 * the emulator has parsed it; nothing is answered for chunks that are held or refused.
 */
export function write(terminalId: string, base64: string): Promise<void> | undefined {
  let bytes: Uint8Array;
  try {
    bytes = fromBase64(base64);
  } catch {
    return undefined;
  }
  const e = entries.get(terminalId);
  if (!e) {
    holdEarly(terminalId, bytes);
    return undefined;
  }
  captureOutput(e.sessionId, terminalId, bytes);
  return new Promise<void>((resolve) => {
    const done = () => {
      e.receipts.delete(done);
      resolve();
    };
    e.receipts.add(done);
    e.coalesced.chunks.push(bytes);
    e.coalesced.receipts.push(done);
    if (e.batches === 0) flushCoalesced(e);
  });
}

/** Writes text (escape sequences included) to the emulator only, after the output before it. */
export function writeText(terminalId: string, text: string): void {
  const e = entries.get(terminalId);
  if (!e) return;
  flushCoalesced(e);
  enqueue(e, text);
}

export function attach(terminalId: string, container: HTMLElement): void {
  const e = entries.get(terminalId);
  if (!e) return;
  e.container = container;
  e.emulator?.attach(container);
}

export function detach(terminalId: string): void {
  const e = entries.get(terminalId);
  if (!e) return;
  e.container = null;
  e.emulator?.detach();
}

export function refit(terminalId: string): void {
  entries.get(terminalId)?.emulator?.refit();
}

export function focus(terminalId: string): void {
  entries.get(terminalId)?.emulator?.term.focus();
}

export function dimensions(terminalId: string): { cols: number; rows: number } {
  const t = entries.get(terminalId)?.emulator?.term;
  return t ? { cols: t.cols, rows: t.rows } : { cols: 80, rows: 24 };
}

export function findNext(terminalId: string, query: string, incremental = false): void {
  entries.get(terminalId)?.emulator?.findNext(query, incremental);
}

export function findPrevious(terminalId: string, query: string): void {
  entries.get(terminalId)?.emulator?.findPrevious(query);
}

export function clearSearch(terminalId: string): void {
  entries.get(terminalId)?.emulator?.search.clearDecorations();
}

export function onSearchResults(terminalId: string, handler: (r: SearchResults) => void): () => void {
  const e = entries.get(terminalId);
  if (!e) return () => {};
  e.searchHandlers.add(handler);
  return () => e.searchHandlers.delete(handler);
}

export function clear(terminalId: string): void {
  entries.get(terminalId)?.emulator?.term.clear();
}

export function selection(terminalId: string): string {
  return entries.get(terminalId)?.emulator?.term.getSelection() ?? "";
}

export function selectAll(terminalId: string): void {
  entries.get(terminalId)?.emulator?.term.selectAll();
}

/** Sends text as if typed, bracketed when the shell asked for it. */
export function paste(terminalId: string, text: string): void {
  entries.get(terminalId)?.emulator?.term.paste(text);
}

export function terminalTail(terminalId: string, maxLines = 80): string {
  return entries.get(terminalId)?.emulator?.tail(maxLines) ?? "";
}

/** Settles once everything written so far has been parsed. */
export async function flush(terminalId: string): Promise<void> {
  const e = entries.get(terminalId);
  if (!e) return;
  await e.ready;
  flushCoalesced(e);
  await new Promise<void>((resolve) => enqueue(e, "", resolve));
}

/** Every line of the emulator's buffer, trailing blanks removed (tests and diagnostics). */
export function bufferText(terminalId: string): string {
  const t = entries.get(terminalId)?.emulator?.term;
  if (!t) return "";
  const buf = t.buffer.active;
  const rows: string[] = [];
  for (let r = 0; r < buf.length; r++) rows.push(buf.getLine(r)?.translateToString(true) ?? "");
  return rows.join("\n").trimEnd();
}

export function dispose(terminalId: string): void {
  const e = entries.get(terminalId);
  if (!e) return;
  entries.delete(terminalId);
  untrack(e.sessionId, terminalId);
  // Output the emulator will never parse still counts as delivered.
  e.pending.length = 0;
  e.coalesced = { chunks: [], receipts: [] };
  for (const done of [...e.receipts]) done();
  e.emulator?.dispose();
  e.emulator = null;
}

/** The older name of `dispose`. */
export const release = dispose;

/** Releases all the session holds, in every feature: what closing its tab does. */
export function disposeSession(sessionId: string): void {
  disposeSessionScope(sessionId);
}

export function applySettings(): void {
  try {
    document.documentElement.style.setProperty("--font-mono", useSettingsStore.getState().terminalFontFamily);
  } catch {
    /* never fails the caller */
  }
  const s = settings();
  for (const e of entries.values()) e.emulator?.apply(s);
  spare?.emu.apply(s);
}
