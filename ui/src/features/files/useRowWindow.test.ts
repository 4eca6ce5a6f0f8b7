import { describe, expect, it } from "vitest";
import { rowAt } from "./useRowWindow";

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
