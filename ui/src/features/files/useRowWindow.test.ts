import { renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { rowAt, useRowWindow } from "./useRowWindow";

describe("the row at a height of a list of mixed heights", () => {
  // Rows of 48, 32, 48 and 30 pixels: tops 0, 48, 80, 128 and the list's height, 158.
  const tops = [0, 48, 80, 128, 158];
  it.each([
    [0, 0],
    [47.5, 0],
    [48, 1],
    [79, 1],
    [80, 2],
    [157, 3],
    // Past either end: the first or the last row.
    [-10, 0],
    [158, 3],
    [10_000, 3],
  ])("at %d px, row %d", (px, row) => {
    expect(rowAt(tops, px)).toBe(row);
  });

  it("is row 0 of an empty list", () => {
    expect(rowAt([0], 100)).toBe(0);
  });
});

describe("a list drawn progressively as its popover opens", () => {
  // 1,000 rows of 64 px in a view of 320 px (jsdom lays nothing out, so the view is the one given).
  it("draws nothing in the opening's frame, then the rows in view, then the margins", async () => {
    const seen: number[] = [];
    renderHook(() => {
      const w = useRowWindow({ current: null }, 1000, null, 64, 320, true);
      if (seen[seen.length - 1] !== w.last - w.first) seen.push(w.last - w.first);
    });
    // The margins below the view: 5 rows of 64 px cover the 312 px drawn beyond it.
    await waitFor(() => expect(seen).toEqual([0, 5, 15]));
  });

  it("draws the whole window at once when not asked to wait", () => {
    const { result } = renderHook(() => useRowWindow({ current: null }, 1000, null, 64, 320));
    expect(result.current.last - result.current.first).toBe(15);
  });
});
