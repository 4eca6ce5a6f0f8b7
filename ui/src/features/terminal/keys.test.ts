import { describe, expect, it } from "vitest";
import { emulatorIgnores, resolvePaneKey } from "./keys";

const key = (k: string, mods: string) => ({
  key: k,
  metaKey: mods.includes("cmd"),
  ctrlKey: mods.includes("ctrl"),
  shiftKey: mods.includes("shift"),
  altKey: mods.includes("alt"),
});

describe("terminal area keys", () => {
  it.each([
    // [key, modifiers, mac, focus, action]
    ["F", "ctrl+shift", false, "terminal", "find"],
    ["f", "ctrl", false, "terminal", null],
    ["f", "ctrl", false, "outside", "find"],
    ["f", "cmd", true, "terminal", "find"],
    ["H", "ctrl+shift", false, "terminal", "history"],
    ["h", "cmd+shift", true, "outside", "history"],
    ["A", "ctrl+shift", false, "terminal", "selectAll"],
    ["A", "ctrl+shift", false, "outside", null],
    ["C", "ctrl+shift", false, "terminal", "copy"],
    ["c", "ctrl", false, "terminal", null],
    ["V", "ctrl+shift", false, "terminal", "paste"],
    ["c", "cmd", true, "terminal", null],
    ["F", "ctrl+shift", false, "field", null],
    ["f", "", false, "outside", null],
  ])("%s with %s (mac %s, focus %s) → %s", (k, mods, mac, focus, action) => {
    expect(resolvePaneKey(key(k as string, mods as string), { mac: mac as boolean, inTerminal: focus === "terminal", inOtherField: focus === "field" })).toBe(action);
  });

  it("the emulator leaves Ctrl+Shift+letter to the window off macOS only", () => {
    expect(emulatorIgnores(key("C", "ctrl+shift"), false)).toBe(true);
    expect(emulatorIgnores(key("c", "ctrl"), false)).toBe(false);
    expect(emulatorIgnores(key("C", "ctrl+shift"), true)).toBe(false);
    expect(emulatorIgnores(key("ArrowUp", "ctrl+shift"), false)).toBe(false);
  });
});
