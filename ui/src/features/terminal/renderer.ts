// Which renderer draws a terminal. xterm.js's DOM renderer lays out and paints every changed row as
// page content; its WebGL2 renderer draws the rows into one canvas from a glyph atlas. Where WebGL
// runs on a software rasterizer, as in the test display (Xvfb, Mesa's llvmpipe), the WebGL renderer
// drew output no faster than the DOM renderer (0.7 to 1.05 times its rate over three runs of
// bench/window_terminal.sh), and the page cannot tell a software context from a GPU's. So terminals keep the DOM renderer unless the
// page asks for WebGL; one that asks takes WebGL2 where the web view gives it a context and keeps the
// DOM renderer otherwise, and a context lost later (the web view caps how many live at once, a driver
// reset) hands the terminal back to the DOM renderer, which xterm.js puts back when the add-on goes.

import type { IDisposable, ITerminalAddon, Terminal } from "@xterm/xterm";

export type RendererKind = "webgl" | "dom";

/** What this module needs of the WebGL add-on. */
export interface GpuRenderer extends ITerminalAddon {
  onContextLoss: (listener: () => void) => IDisposable;
}

/** A page-wide choice: "webgl" makes new terminals draw with WebGL2 where they can (benchmarks, GPUs). */
export const RENDERER_PREFERENCE_KEY = "kavrin.terminalRenderer";

// Page-wide: a web view that refused one WebGL2 context refuses the next, and each try costs a
// canvas and a shader compile, so after one refusal new terminals go straight to the DOM renderer.
let gpuRefused = false;

export function preferredRenderer(): RendererKind {
  if (gpuRefused) return "dom";
  try {
    return localStorage.getItem(RENDERER_PREFERENCE_KEY) === "webgl" ? "webgl" : "dom";
  } catch {
    return "dom";
  }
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
