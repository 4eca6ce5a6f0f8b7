import { describe, expect, it } from "vitest";
import { resolveGlobalKey, type KeyContext, type KeyInput } from "./keys";

const field = document.createElement("input");
const term = document.createElement("div");
term.className = "xterm";
const inner = document.createElement("textarea");
term.appendChild(inner);
const plain = document.createElement("div");

const key = (k: string, mods: Partial<KeyInput> = {}, target: EventTarget = plain): KeyInput => ({
  key: k,
  metaKey: false,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  target,
  ...mods,
});

const session: KeyContext = { sessionActive: true, hasActiveTerminal: true, localSession: false, mac: false };
const idle: KeyContext = { sessionActive: false, hasActiveTerminal: false, localSession: false, mac: false };
const ctrl = { ctrlKey: true };
const ctrlShift = { ctrlKey: true, shiftKey: true };

describe("global shortcuts", () => {
  it.each([
    ["? outside fields", key("?"), idle, "toggleShortcuts"],
    ["? in a field goes to the field", key("?", {}, field), idle, null],
    ["? in a terminal goes to the terminal", key("?", {}, inner), idle, null],
    ["Ctrl+K outside fields", key("k", ctrl), idle, "togglePalette"],
    ["Ctrl+, opens settings even in a field", key(",", ctrl, field), idle, "openSettings"],
    ["Ctrl+Shift+A toggles the agent", key("A", ctrlShift), idle, "toggleAgent"],
    ["Ctrl+A alone is left to the page", key("a", ctrl), idle, null],
    ["Ctrl+1 without a session", key("1", ctrl), idle, null],
    ["Ctrl+2 on a remote session", key("2", ctrl), session, "selectView"],
    ["Ctrl+2 on a local session", key("2", ctrl), { ...session, localSession: true }, null],
    ["Ctrl+1 on a local session", key("1", ctrl), { ...session, localSession: true }, "selectView"],
    ["Ctrl+W without an active terminal", key("w", ctrl), { ...session, hasActiveTerminal: false }, null],
    ["Ctrl+W outside the terminal", key("w", ctrl), session, "closeTerminal"],
    ["Ctrl+T outside the terminal", key("t", ctrl), session, "newTerminal"],
  ])("%s", (_l, input, ctx, expected) => {
    expect(resolveGlobalKey(input, ctx)?.type ?? null).toBe(expected);
  });

  // In a terminal or field, Ctrl+W/K/T belong to the shell on Linux.
  it.each([
    ["Ctrl+W in the terminal reaches the shell", key("w", ctrl, inner), session, null],
    ["Ctrl+K in the terminal reaches the shell", key("k", ctrl, inner), session, null],
    ["Ctrl+T in a field reaches the field", key("t", ctrl, field), session, null],
    ["Ctrl+Shift+W in the terminal closes it", key("W", ctrlShift, inner), session, "closeTerminal"],
    ["Ctrl+Shift+K in a field opens the palette", key("K", ctrlShift, field), session, "togglePalette"],
    ["Ctrl+Shift+T in the terminal opens one", key("T", ctrlShift, inner), session, "newTerminal"],
    ["Super+W in the terminal still counts as the modifier", key("w", { metaKey: true }, inner), session, "closeTerminal"],
    ["Cmd+W in the terminal on macOS", key("w", { metaKey: true }, inner), { ...session, mac: true }, "closeTerminal"],
    ["Cmd+K in a field on macOS", key("k", { metaKey: true }, field), { ...session, mac: true }, "togglePalette"],
  ])("%s", (_l, input, ctx, expected) => {
    expect(resolveGlobalKey(input, ctx)?.type ?? null).toBe(expected);
  });
});
