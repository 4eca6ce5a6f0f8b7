import { describe, expect, it } from "vitest";
import { matchTerminalFont, nearestScrollbackPreset, TERMINAL_FONTS } from "./theme";

describe("terminal font and scrollback pickers", () => {
  it.each([
    [TERMINAL_FONTS[2].stack, "fira"],
    ['"Cascadia Mono PL", monospace', "cascadia"],
    ["Comic Mono, monospace", "jetbrains"],
  ])("matchTerminalFont(%j) selects %s", (stack, id) => expect(matchTerminalFont(stack).id).toBe(id));

  it.each([
    [20000, 10000],
    [30000, 10000],
    [5000, 5000],
    [75000, 50000],
    [75001, 100000],
    [1, 5000],
  ])("scrollback %i shows the %i preset", (lines, preset) => expect(nearestScrollbackPreset(lines)).toBe(preset));
});
