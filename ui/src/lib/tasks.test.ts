import { afterEach, describe, expect, it, vi } from "vitest";
import { nextFrame } from "./tasks";

describe("nextFrame", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it("resolves in the task after the next frame", async () => {
    vi.useFakeTimers();
    let draw: FrameRequestCallback | null = null;
    vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => ((draw = cb), 1));
    vi.stubGlobal("cancelAnimationFrame", () => {});
    let done = false;
    void nextFrame().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(50);
    expect(done).toBe(false);
    draw!(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(true);
  });

  // A hidden or minimised window draws no frames; a sync or a store write waiting for one goes on.
  it("does not wait for a frame that never comes", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("requestAnimationFrame", () => 1);
    vi.stubGlobal("cancelAnimationFrame", () => {});
    let done = false;
    void nextFrame().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(99);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });
});
