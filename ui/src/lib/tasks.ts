// Giving the page its turn: long work awaits the next task between its slices, so that drawing and
// input come first.

export const nextTask = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

/** The longest nextFrame waits: a hidden window draws no frames, and its work must still go on. */
const FRAME_WAIT_MS = 100;

/** The first task after the next frame is drawn: what a change to the page shows is drawn on its own. */
export function nextFrame(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestAnimationFrame !== "function") {
      setTimeout(resolve, 0);
      return;
    }
    const late = setTimeout(() => {
      cancelAnimationFrame(frame);
      resolve();
    }, FRAME_WAIT_MS);
    const frame = requestAnimationFrame(() => {
      clearTimeout(late);
      setTimeout(resolve, 0);
    });
  });
}

/** A stretch of the page's thread that long work may keep before the page gets its turn. */
export interface Slice {
  /** Whether the stretch is used up (a hot loop checks this, and awaits only when it is). */
  due(): boolean;
  /** Gives the page its turn and starts the next stretch. */
  turn(): Promise<void>;
  /** `turn()` when due, else nothing. */
  pause(): Promise<void>;
}

/** How a piece of long work that takes options slices itself. */
export interface SliceOptions {
  /** The longest stretch before the page gets its turn. */
  sliceMs?: number;
  /** How the page gets its turn; a new task by default. */
  yieldTo?: () => Promise<unknown>;
}

export function slices(ms: number, yieldTo: () => Promise<unknown> = nextTask): Slice {
  let start = performance.now();
  const due = () => performance.now() - start > ms;
  const turn = async () => {
    await yieldTo();
    start = performance.now();
  };
  return { due, turn, pause: async () => (due() ? turn() : undefined) };
}
