// A blinking cursor costs the page a frame loop: xterm.js's DOM renderer blinks it with a CSS
// animation that WebKit samples every frame, a quarter of a core for a terminal nobody types in.
// So, as GTK's own text fields do (gtk-cursor-blink-timeout), the cursor blinks while the terminal
// is in use and rests, drawn, BLINK_REST_MS after the last key, output or focus.

export const BLINK_REST_MS = 10_000;

interface BlinkTarget {
  options: { cursorBlink?: boolean };
}

export class CursorBlink {
  private last = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly term: BlinkTarget,
    private wanted: boolean,
    private readonly now: () => number = () => performance.now(),
  ) {
    this.activity();
  }

  /** The user's setting changed. */
  setWanted(on: boolean): void {
    this.wanted = on;
    if (!on) this.show(false);
    else this.activity();
  }

  /** A key, output or focus: the cursor blinks again, and rests once this much time passed quietly. */
  activity(): void {
    this.last = this.now();
    if (!this.wanted) return;
    this.show(true);
    // One timer for a burst of activity: it looks at the time of the last when it fires.
    this.timer ??= setTimeout(this.check, BLINK_REST_MS);
  }

  dispose(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private readonly check = () => {
    this.timer = null;
    const quiet = this.now() - this.last;
    if (quiet >= BLINK_REST_MS) this.show(false);
    else this.timer = setTimeout(this.check, BLINK_REST_MS - quiet);
  };

  private show(blink: boolean): void {
    if (this.term.options.cursorBlink !== blink) this.term.options.cursorBlink = blink;
  }
}
