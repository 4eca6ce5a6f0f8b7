import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Terminal } from "@xterm/xterm";
import { Emulator } from "./emulator";
import { preferredRenderer, RENDERER_PREFERENCE_KEY, resetRendererRefusal, TerminalRenderer, type GpuRenderer } from "./renderer";

/** A stand-in for the WebGL add-on: loads or refuses as told, and can lose its context. */
function gpu(refuses: boolean) {
  const listeners = new Set<() => void>();
  const addon = {
    disposed: 0,
    activate: () => {
      if (refuses) throw new Error("WebGL2 not supported null");
    },
    dispose: () => void (addon.disposed += 1),
    onContextLoss: (l: () => void) => {
      listeners.add(l);
      return { dispose: () => listeners.delete(l) };
    },
    loseContext: () => [...listeners].forEach((l) => l()),
    listeners,
  };
  return addon;
}

const hosts: HTMLElement[] = [];
const terms: Terminal[] = [];

function openTerminal(): Terminal {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const term = new Terminal({ cols: 40, rows: 5 });
  term.open(host);
  hosts.push(host);
  terms.push(term);
  return term;
}

const written = (term: Terminal, data: string) => new Promise<void>((r) => term.write(data, r));

beforeEach(() => {
  resetRendererRefusal();
  localStorage.removeItem(RENDERER_PREFERENCE_KEY);
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  for (const t of terms.splice(0)) t.dispose();
  for (const h of hosts.splice(0)) h.remove();
  vi.restoreAllMocks();
});

describe("the renderer a terminal takes", () => {
  it.each([
    ["nothing asked, no compositing: the DOM renderer, WebGL not tried", null, false, false, "dom", 0, "dom"],
    ["nothing asked, the web view composites: the WebGL renderer", null, true, false, "webgl", 1, "webgl"],
    ["WebGL asked and given: the WebGL renderer", "webgl", false, false, "webgl", 1, "webgl"],
    ["WebGL asked and refused: the DOM renderer, and the next terminal does not try again", "webgl", false, true, "dom", 1, "dom"],
    ["composited but refused: the DOM renderer from then on", null, true, true, "dom", 1, "dom"],
    ["the DOM renderer asked where the web view composites: the DOM renderer", "dom", true, false, "dom", 0, "dom"],
    ["an unknown preference, no compositing: the DOM renderer", "canvas", false, false, "dom", 0, "dom"],
  ])("%s", (_what, preference, composites, refuses, kind, tries, next) => {
    const real = window.matchMedia.bind(window);
    vi.spyOn(window, "matchMedia").mockImplementation((query: string) =>
      query === "(-webkit-transform-3d)" ? ({ ...real(query), matches: composites } as MediaQueryList) : real(query),
    );
    if (preference) localStorage.setItem(RENDERER_PREFERENCE_KEY, preference);
    const made: ReturnType<typeof gpu>[] = [];
    const make = () => {
      const g = gpu(refuses);
      made.push(g);
      return g as unknown as GpuRenderer;
    };
    const r = new TerminalRenderer(openTerminal(), make);
    expect(r.start()).toBe(kind);
    expect(r.kind).toBe(kind);
    expect(made).toHaveLength(tries);
    // A refused add-on is given back, listener and all.
    for (const g of made) expect([g.disposed, g.listeners.size]).toEqual(refuses ? [1, 0] : [0, 1]);
    expect(preferredRenderer()).toBe(next);
    expect(new TerminalRenderer(openTerminal(), () => gpu(false) as unknown as GpuRenderer).start()).toBe(next);
  });

  it("goes back to the DOM renderer when the context is lost, once, and keeps the terminal's text", async () => {
    localStorage.setItem(RENDERER_PREFERENCE_KEY, "webgl");
    const term = openTerminal();
    const g = gpu(false);
    const r = new TerminalRenderer(term, () => g as unknown as GpuRenderer);
    expect(r.start()).toBe("webgl");
    await written(term, "before the loss\r\n");
    g.loseContext();
    expect(r.kind).toBe("dom");
    expect(g.disposed).toBe(1);
    expect(g.listeners.size).toBe(0);
    g.loseContext();
    expect(g.disposed).toBe(1);
    await written(term, "after it");
    const lines = [0, 1].map((y) => term.buffer.active.getLine(y)?.translateToString(true));
    expect(lines).toEqual(["before the loss", "after it"]);
    // A lost context is one terminal's: the next one still takes WebGL.
    expect(preferredRenderer()).toBe("webgl");
  });
});

describe("an emulator in a web view without WebGL2", () => {
  it("draws with the DOM renderer when WebGL is asked for, and its view reads the rows shown and the cursor's row", async () => {
    localStorage.setItem(RENDERER_PREFERENCE_KEY, "webgl");
    const handlers = { onData: () => {}, onBinary: () => {}, onResize: () => {}, openLink: () => {}, ignoreKey: () => false };
    const emu = new Emulator({ fontFamily: "monospace", fontSize: 13, cursorBlink: false, scrollback: 100 }, handlers, { cols: 30, rows: 4 });
    const holder = document.createElement("div");
    document.body.appendChild(holder);
    try {
      emu.openIn(holder);
      expect(emu.renderer.kind).toBe("dom");
      await new Promise<void>((r) => emu.write("one\r\ntwo\r\nthree\r\nfour\r\n$ ls", r));
      expect(emu.host.kavrinView?.()).toEqual({ rows: ["two", "three", "four", "$ ls"], cursorRow: 3, renderer: "dom" });
    } finally {
      emu.dispose();
      holder.remove();
    }
  });
});
