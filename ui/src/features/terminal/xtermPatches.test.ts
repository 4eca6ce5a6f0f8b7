import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Terminal } from "@xterm/xterm";
import { skipEmptySelectionRedraws, syncViewportPerFrame } from "./xtermPatches";

// Frames run when the test says so.
let frames = new Map<number, FrameRequestCallback>();
let nextFrame = 1;
const runFrame = () => {
  const due = [...frames.values()];
  frames = new Map();
  for (const f of due) f(performance.now());
};

interface Viewport {
  _sync: (ydisp?: number) => void;
}

let host: HTMLElement;
let term: Terminal;
/**
 * The viewport's updates, one entry a call: "buffer" for one at the buffer's own position (what
 * every scrolled line asked for), "queued" for the once-a-frame update the viewport queues itself.
 */
let syncs: ("buffer" | "queued")[];

beforeEach(() => {
  frames = new Map();
  vi.stubGlobal("requestAnimationFrame", (f: FrameRequestCallback) => {
    frames.set(nextFrame, f);
    return nextFrame++;
  });
  vi.stubGlobal("cancelAnimationFrame", (id: number) => frames.delete(id));
  host = document.createElement("div");
  document.body.appendChild(host);
  term = new Terminal({ cols: 20, rows: 4, scrollback: 100 });
  term.open(host);
  const vp = (term as unknown as { _core: { _viewport: Viewport } })._core._viewport;
  const own = vp._sync.bind(vp);
  syncs = [];
  vp._sync = (...args: [number?]) => {
    syncs.push(args.length ? "queued" : "buffer");
    own(...args);
  };
});

afterEach(() => {
  term.dispose();
  host.remove();
  vi.unstubAllGlobals();
});

const written = (data: string) => new Promise<void>((r) => term.write(data, r));
const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i}`).join("\r\n");
const atBuffer = () => syncs.filter((s) => s === "buffer").length;

describe("syncViewportPerFrame", () => {
  it("takes hold on the emulator this build ships", () => {
    expect(syncViewportPerFrame(term, host)).toBe(true);
  });

  it("answers false and changes nothing where the emulator has no such viewport", () => {
    const bare = { _core: {} } as unknown as Terminal;
    expect(syncViewportPerFrame(bare, host)).toBe(false);
  });

  it("brings the scrollbar up to date once a frame however many lines output scrolls", async () => {
    syncViewportPerFrame(term, host);
    await written(lines(60));
    expect(atBuffer()).toBe(0);
    runFrame();
    expect(atBuffer()).toBe(1);
    await written("\r\n" + lines(30));
    runFrame();
    expect(atBuffer()).toBe(2);
    // Without output, a frame brings nothing.
    runFrame();
    expect(atBuffer()).toBe(2);
  });

  it("runs nothing for an emulator disposed with an update waiting", async () => {
    const other = new Terminal({ cols: 20, rows: 4, scrollback: 100 });
    const holder = document.createElement("div");
    document.body.appendChild(holder);
    other.open(holder);
    syncViewportPerFrame(other, holder);
    await new Promise<void>((r) => other.write(lines(60), r));
    other.dispose();
    holder.remove();
    expect(runFrame).not.toThrow();
  });

  it.each([
    ["a scroll call", () => term.scrollLines(-2)],
    ["the wheel", () => host.querySelector(".xterm-screen")!.dispatchEvent(new WheelEvent("wheel", { bubbles: true, deltaY: -40 }))],
    ["a press on the scrollbar", () => host.querySelector(".xterm-screen")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }))],
  ])("brings it up to date before %s reads it", async (_what, act) => {
    syncViewportPerFrame(term, host);
    await written(lines(60));
    expect(atBuffer()).toBe(0);
    act();
    expect(atBuffer()).toBe(1);
    // The frame finds nothing left to do.
    runFrame();
    expect(atBuffer()).toBe(1);
  });
});

describe("skipEmptySelectionRedraws", () => {
  type Cell = [number, number] | undefined;
  /** What the renderer was asked to draw of the selection: "none" or "start-end". */
  let drawn: string[];

  beforeEach(() => {
    const renderer = (term as unknown as { _core: { _renderService: { _renderer: { value: { handleSelectionChanged: (s: Cell, e: Cell, c: boolean) => void } } } } })
      ._core._renderService._renderer.value;
    const own = renderer.handleSelectionChanged.bind(renderer);
    drawn = [];
    renderer.handleSelectionChanged = (start, end, col) => {
      drawn.push(start && end ? `${start.join(",")}-${end.join(",")}` : "none");
      own(start, end, col);
    };
  });

  it("takes hold on the emulator this build ships, and answers false where there is no render service", () => {
    expect(skipEmptySelectionRedraws(term)).toBe(true);
    expect(skipEmptySelectionRedraws({ _core: {} } as unknown as Terminal)).toBe(false);
  });

  it("draws no selection for output while there is none, and draws a selection's changes", async () => {
    skipEmptySelectionRedraws(term);
    // The first frame after opening draws the selection once, as after any resize.
    runFrame();
    drawn = [];
    await written(lines(30));
    runFrame();
    await written("\r\n" + lines(30));
    runFrame();
    expect(drawn).toEqual([]);
    term.select(0, 0, 4);
    runFrame();
    expect(drawn.at(-1)).not.toBe("none");
    // A selection moves with scrolled output, so it is drawn again.
    const shown = drawn.length;
    await written("\r\n" + lines(5));
    runFrame();
    expect(drawn.length).toBeGreaterThan(shown);
    // Clearing it is drawn once; output after that draws nothing.
    term.clearSelection();
    runFrame();
    expect(drawn.at(-1)).toBe("none");
    const cleared = drawn.length;
    await written("\r\n" + lines(5));
    runFrame();
    expect(drawn.length).toBe(cleared);
  });
});
