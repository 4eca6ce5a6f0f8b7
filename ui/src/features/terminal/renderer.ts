// Which renderer draws a terminal. xterm.js's DOM renderer lays out and paints every changed row as
// page content; its WebGL2 renderer draws the rows into one canvas from a glyph atlas. Where the web
// view composites (a desktop session), WebGL drew a 64 MiB `cat` 1.04 to 1.43 times as fast as the
// DOM renderer over eight runs, even on a software rasterizer (Mesa's llvmpipe under Xvfb; a GPU
// does better). Where it paints without compositing (the window tests), both drew at the same rate
// (0.96 to 1.00 times), the page's software painting being the limit. So a terminal takes WebGL2
// where the web view composites and gives it a context, the DOM renderer otherwise; a choice stored
// in the page ("webgl" or "dom", benchmarks) wins over both. A context lost later (the web view caps
// how many live at once, a driver reset) hands the terminal back to the DOM renderer, which xterm.js
// puts back when the add-on goes.

import type { IDisposable, ITerminalAddon, Terminal } from "@xterm/xterm";

export type RendererKind = "webgl" | "dom";

/** What this module needs of the WebGL add-on. */
export interface GpuRenderer extends ITerminalAddon {
  onContextLoss: (listener: () => void) => IDisposable;
}

/** A page-wide choice: "webgl" or "dom" makes new terminals draw so (benchmarks); nothing stored lets the web view decide. */
export const RENDERER_PREFERENCE_KEY = "kavrin.terminalRenderer";

// Page-wide: a web view that refused one WebGL2 context refuses the next, and each try costs a
// canvas and a shader compile, so after one refusal new terminals go straight to the DOM renderer.
let gpuRefused = false;

/**
 * Whether the web view composites the page: WebKit answers its 3D-transform media feature only
 * then. (It cannot tell a GPU from a software rasterizer, and need not: WebGL gains on both.)
 */
export function webViewComposites(): boolean {
  try {
    return window.matchMedia("(-webkit-transform-3d)").matches;
  } catch {
    return false;
  }
}

export function preferredRenderer(): RendererKind {
  if (gpuRefused) return "dom";
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(RENDERER_PREFERENCE_KEY);
  } catch {
    // A page without storage decides as if nothing were stored.
  }
  if (stored === "webgl" || stored === "dom") return stored;
  return webViewComposites() ? "webgl" : "dom";
}

/** Forgets an earlier refusal (tests; a page that wants to try again). */
export function resetRendererRefusal(): void {
  gpuRefused = false;
}

/**
 * The renderer of one opened terminal. `makeGpu` builds the WebGL add-on; loading it throws when
 * the web view gives no WebGL2 context.
 */
export class TerminalRenderer {
  private gpu: GpuRenderer | null = null;
  private loss: IDisposable | null = null;
  private current: RendererKind = "dom";

  constructor(
    private readonly term: Terminal,
    private readonly makeGpu: () => GpuRenderer,
  ) {}

  get kind(): RendererKind {
    return this.current;
  }

  /** Takes the WebGL renderer unless it is refused or not wanted; the DOM renderer stays otherwise. */
  start(): RendererKind {
    if (this.gpu || preferredRenderer() === "dom") return this.current;
    let gpu: GpuRenderer | null = null;
    try {
      gpu = this.makeGpu();
      this.loss = gpu.onContextLoss(() => this.fallBack("the WebGL context was lost"));
      this.term.loadAddon(gpu);
      this.gpu = gpu;
      this.current = "webgl";
    } catch (err) {
      gpuRefused = true;
      this.loss?.dispose();
      this.loss = null;
      disposeQuietly(gpu);
      console.warn(`terminal: no WebGL2 renderer (${err instanceof Error ? err.message : String(err)}); drawing with the DOM renderer`);
    }
    return this.current;
  }

  private fallBack(reason: string): void {
    const gpu = this.gpu;
    if (!gpu) return;
    this.gpu = null;
    this.current = "dom";
    this.loss?.dispose();
    this.loss = null;
    // Disposing the add-on puts xterm.js's DOM renderer back and redraws the rows with it.
    disposeQuietly(gpu);
    console.warn(`terminal: ${reason}; drawing with the DOM renderer`);
  }
}

function disposeQuietly(addon: { dispose(): void } | null): void {
  try {
    addon?.dispose();
  } catch {
    // An add-on that failed half way through loading has nothing more to give back.
  }
}
