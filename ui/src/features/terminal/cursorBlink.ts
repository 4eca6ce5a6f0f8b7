// A blinking cursor costs the page a frame loop: xterm.js's DOM renderer blinks it with a CSS
// animation that WebKit samples every frame, a quarter of a core for a terminal nobody types in.
// So, as GTK's own text fields do (gtk-cursor-blink-timeout), the cursor blinks while the terminal
// is in use and rests, drawn, BLINK_REST_MS after the last key, output or focus. At rest `onRest`
// hears it too (the emulator takes away its input element's caret, which WebKit blinks as well).

export const BLINK_REST_MS = 10_000;

interface BlinkTarget {
  options: { cursorBlink?: boolean };
}

export class CursorBlink {
  private last = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private resting = false;

  constructor(
    private readonly term: BlinkTarget,
    private wanted: boolean,
    private readonly now: () => number = () => performance.now(),
    private readonly onRest: (resting: boolean) => void = () => {},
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
    if (this.resting) {
      this.resting = false;
      this.onRest(false);
    }
    if (this.wanted) this.show(true);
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
    if (quiet >= BLINK_REST_MS) {
      this.show(false);
      this.resting = true;
      this.onRest(true);
    } else this.timer = setTimeout(this.check, BLINK_REST_MS - quiet);
  };

  private show(blink: boolean): void {
    if (this.term.options.cursorBlink !== blink) this.term.options.cursorBlink = blink;
  }
}
