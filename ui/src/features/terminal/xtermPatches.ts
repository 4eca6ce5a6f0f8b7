// Two costs xterm.js 6 pays for every scrolled line or frame of output, which a flood multiplies,
// taken off through its private services. Where a later xterm.js lacks what these reach for,
// nothing is changed and it behaves as shipped; the tests fail then, so an upgrade sees it.
//
// The scrollbar: xterm.js brings it up to date on every line that scrolls the buffer (new scroll
// dimensions and position, their events, the slider's style). During a flood that was the largest
// cost of parsing after the parse itself, a seventh of the page's thread at 7 MiB/s. A scrollbar
// shows one state a frame, so the updates that follow output are gathered into one a frame. What
// reads its position (the wheel, a press on the slider, the scroll calls) brings it up to date
// first, so a scroll that starts in the middle of a flood starts from where the buffer stands.
//
// The selection: it is redrawn in each frame in which output scrolled, as the rows under it moved,
// and the DOM renderer redraws every row to do it, a second time that frame, even when there is no
// selection. A redraw from no selection to none is skipped.

import type { Terminal } from "@xterm/xterm";

interface PrivateViewport {
  _sync: (ydisp?: number) => void;
  scrollLines: (disp: number) => void;
  scrollToLine: (line: number, disableSmoothScroll?: boolean) => void;
}

type Cell = [number, number] | undefined;

interface PrivateRenderService {
  handleSelectionChanged: (start: Cell, end: Cell, columnSelectMode: boolean) => void;
  /** Runs a callback in the next frame the emulator draws; a disposed emulator runs none. */
  addRefreshCallback: (callback: () => void) => number;
}

interface PrivateCore {
  _viewport?: Partial<PrivateViewport>;
  _renderService?: Partial<PrivateRenderService>;
}

const coreOf = (term: Terminal) => (term as unknown as { _core?: PrivateCore })._core;

function viewportOf(term: Terminal): { vp: PrivateViewport; rs: PrivateRenderService } | null {
  const core = coreOf(term);
  const vp = core?._viewport;
  const rs = core?._renderService;
  if (!vp || typeof vp._sync !== "function" || typeof vp.scrollLines !== "function" || typeof vp.scrollToLine !== "function") {
    return null;
  }
  if (!rs || typeof rs.addRefreshCallback !== "function") return null;
  return { vp: vp as PrivateViewport, rs: rs as PrivateRenderService };
}

/**
 * Gathers the scrollbar updates that follow output into one per frame, on an opened terminal.
 * Answers false where the emulator's viewport is not the one this knows (nothing is changed then).
 */
export function syncViewportPerFrame(term: Terminal, element: HTMLElement): boolean {
  const found = viewportOf(term);
  if (!found) return false;
  const { vp, rs } = found;
  const sync = vp._sync.bind(vp);
  const scrollLines = vp.scrollLines.bind(vp);
  const scrollToLine = vp.scrollToLine.bind(vp);
  let pending = false;
  const flush = () => {
    if (!pending) return;
    pending = false;
    sync();
  };
  // The buffer's scroll listener calls it without arguments (the position is the buffer's at the
  // time it runs); the viewport's own queued update passes the position it means.
  vp._sync = (...args: [number?]) => {
    if (args.length > 0) {
      sync(...args);
      return;
    }
    if (pending) return;
    pending = true;
    rs.addRefreshCallback(flush);
  };
  vp.scrollLines = (disp) => {
    flush();
    scrollLines(disp);
  };
  vp.scrollToLine = (line, disableSmoothScroll) => {
    flush();
    scrollToLine(line, disableSmoothScroll);
  };
  // Capture on the terminal's element runs before the scrollbar's own handlers below it.
  for (const type of ["wheel", "mousedown", "touchstart"]) element.addEventListener(type, flush, { capture: true, passive: true });
  return true;
}

/**
 * Skips the selection redraws from no selection to none, on an opened terminal. Answers false where
 * the emulator's render service is not the one this knows (nothing is changed then).
 */
export function skipEmptySelectionRedraws(term: Terminal): boolean {
  const rs = coreOf(term)?._renderService;
  if (!rs || typeof rs.handleSelectionChanged !== "function") return false;
  const changed = rs.handleSelectionChanged.bind(rs);
  // A terminal opens with no selection.
  let none = true;
  rs.handleSelectionChanged = (start, end, columnSelectMode) => {
    const nowNone = !start || !end;
    if (nowNone && none) return;
    none = nowNone;
    changed(start, end, columnSelectMode);
  };
  return true;
}

/** Both of the above, on a terminal just opened in `element`. */
export function patchForOutput(term: Terminal, element: HTMLElement): void {
  syncViewportPerFrame(term, element);
  skipEmptySelectionRedraws(term);
}
