import { describe, expect, it } from "vitest";
import { sparklinePath } from "./Sparkline";

describe("sparkline", () => {
  it("runs from the bottom left to the top right for 0 and 10", () => {
    expect(sparklinePath([0, 10])).toBe("M0.00,17.50 L64.00,0.50");
  });
  it("uses the given ceiling, caps values above it, and needs two values", () => {
    expect(sparklinePath([5, 20], 10, 11, 10)).toBe("M0.00,5.50 L10.00,0.50");
    expect(sparklinePath([0, 0])).toBe("M0.00,17.50 L64.00,17.50");
    expect(sparklinePath([3])).toBeNull();
  });
});
