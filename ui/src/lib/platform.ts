// The platform probe and the labels of the keyboard modifiers. The platform
// is read once at boot (initPlatform) and fixed for the page's life.

import { hasBridge, osPlatform } from "./shell";

// Learnt from the bridge once at boot.
let platform = "browser";
let desktopShell = false;

/** Asks the shell's OS service once; a plain browser (no bridge) is "browser". */
export async function initPlatform(): Promise<string> {
  desktopShell = hasBridge();
  if (!desktopShell) {
    platform = "browser";
    return platform;
  }
  try {
    const name = await osPlatform();
    platform = typeof name === "string" && name ? name : "linux";
  } catch {
    // The bridge is there, so this is the desktop shell even if the OS service
    // failed; we only lose the exact name.
    platform = "linux";
  }
  return platform;
}

/** For tests: fixes the platform without asking the shell. */
export function setPlatformForTests(name: string, inShell = name !== "browser"): void {
  platform = name;
  desktopShell = inShell;
}

export function currentPlatform(): string {
  return platform;
}

export function isMacOS(): boolean {
  return platform === "macos";
}

export function isDesktopShell(): boolean {
  return desktopShell;
}

const PLATFORM_LABELS: Record<string, string> = {
  macos: "macOS",
  linux: "Linux",
  windows: "Windows",
  browser: "Browser",
};

export function platformLabel(): string {
  return PLATFORM_LABELS[platform] ?? platform;
}

export function modifierLabel(): string {
  return isMacOS() ? "⌘" : "Ctrl+";
}

export function altLabel(): string {
  return isMacOS() ? "⌥" : "Alt";
}

export function shortcut(key: string): string {
  return `${modifierLabel()}${key}`;
}

export function isPrimaryModifier(event: { metaKey: boolean; ctrlKey: boolean }): boolean {
  return event.metaKey || event.ctrlKey;
}
