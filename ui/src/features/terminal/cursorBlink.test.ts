import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BLINK_REST_MS, CursorBlink } from "./cursorBlink";

describe("the cursor's blink", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  const blinkOf = (wanted: boolean) => {
    const term = { options: { cursorBlink: false } };
    const rests: boolean[] = [];
    return { term, rests, blink: new CursorBlink(term, wanted, () => Date.now(), (r) => rests.push(r)) };
  };

  it("blinks while the terminal is in use and rests the rest time after the last activity", () => {
    const { term, rests, blink } = blinkOf(true);
    expect(term.options.cursorBlink).toBe(true);
    vi.advanceTimersByTime(BLINK_REST_MS - 1_000);
    blink.activity(); // a key or output, before the rest
    vi.advanceTimersByTime(BLINK_REST_MS - 1);
    expect(term.options.cursorBlink).toBe(true);
    vi.advanceTimersByTime(1);
    expect(term.options.cursorBlink).toBe(false);
    // Nothing is left scheduled while it rests, and the rest is told once.
    expect(vi.getTimerCount()).toBe(0);
    expect(rests).toEqual([true]);
    blink.activity();
    expect(term.options.cursorBlink).toBe(true);
    expect(rests).toEqual([true, false]);
    blink.dispose();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("never blinks with the setting off, yet rests all the same, and follows the setting when it changes", () => {
    const { term, rests, blink } = blinkOf(false);
    blink.activity();
    expect(term.options.cursorBlink).toBe(false);
    vi.advanceTimersByTime(BLINK_REST_MS);
    expect(rests).toEqual([true]);
    blink.setWanted(true);
    expect(term.options.cursorBlink).toBe(true);
    blink.setWanted(false);
    expect(term.options.cursorBlink).toBe(false);
    blink.dispose();
  });
});
