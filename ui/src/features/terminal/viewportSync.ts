// xterm.js brings its scrollbar up to date on every line that scrolls the buffer: new scroll
// dimensions and position, their events and a write to the slider's style, a dozen times per line.
// During a flood that was the largest single cost of parsing output after the parse itself (a
// seventh of the page's thread at 7 MiB/s). The scrollbar cannot show more than one state a frame,
// so the updates that follow output are gathered into one per frame. Whatever reads the scrollbar's
// position (the wheel, a drag on the slider, the scroll calls) brings it up to date first, so a
// scroll that starts in the middle of a flood starts from where the buffer stands.
//
// This reaches into the emulator's private viewport: where a later xterm.js has no such viewport,
// nothing is changed and the scrollbar follows every line as before.

import type { Terminal } from "@xterm/xterm";

interface PrivateViewport {
  _sync: (ydisp?: number) => void;
  scrollLines: (disp: number) => void;
  scrollToLine: (line: number, disableSmoothScroll?: boolean) => void;
}

function viewportOf(term: Terminal): PrivateViewport | null {
  const vp = (term as unknown as { _core?: { _viewport?: Partial<PrivateViewport> } })._core?._viewport;
  if (!vp || typeof vp._sync !== "function" || typeof vp.scrollLines !== "function" || typeof vp.scrollToLine !== "function") {
    return null;
  }
  return vp as PrivateViewport;
}

/**
 * Gathers the scrollbar updates that follow output into one per frame, on an opened terminal.
 * Answers false where the emulator's viewport is not the one this knows (nothing is changed then).
 */
export function syncViewportPerFrame(term: Terminal, element: HTMLElement): boolean {
  const vp = viewportOf(term);
  if (!vp) return false;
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
    requestAnimationFrame(flush);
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
