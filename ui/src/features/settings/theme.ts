import { device } from "@/lib/ipc";
import { platformLabel } from "@/lib/platform";
import { persistHandle } from "@/stores/persist";
import { SCROLLBACK_PRESETS, useSettingsStore, type ThemeMode } from "@/stores/settings";

export interface TerminalFont {
  id: string;
  label: string;
  stack: string;
  sample: string;
}

export const TERMINAL_FONTS: readonly TerminalFont[] = [
  { id: "jetbrains", label: "JetBrains Mono", stack: '"JetBrains Mono", "SF Mono", ui-monospace, monospace', sample: "Aa Bb 0Oo 1Il" },
  { id: "sf-mono", label: "SF Mono", stack: '"SF Mono", Menlo, Monaco, ui-monospace, monospace', sample: "Aa Bb 0Oo 1Il" },
  { id: "fira", label: "Fira Code", stack: '"Fira Code", "SF Mono", ui-monospace, monospace', sample: "=> != !== ===" },
  {
    id: "cascadia",
    label: "Cascadia Code",
    stack: '"Cascadia Code", "Cascadia Mono", Consolas, ui-monospace, monospace',
    sample: "Aa Bb 0Oo 1Il",
  },
  { id: "source", label: "Source Code Pro", stack: '"Source Code Pro", "SF Mono", ui-monospace, monospace', sample: "Aa Bb 0Oo 1Il" },
  { id: "ubuntu", label: "Ubuntu Mono", stack: '"Ubuntu Mono", "DejaVu Sans Mono", ui-monospace, monospace', sample: "Aa Bb 0Oo 1Il" },
  { id: "system", label: "System mono", stack: "ui-monospace, SFMono-Regular, Menlo, Consolas, monospace", sample: "Aa Bb 0Oo 1Il" },
];

export function matchTerminalFont(stack: string): TerminalFont {
  return (
    TERMINAL_FONTS.find((f) => f.stack === stack) ??
    (stack.includes("Cascadia") ? TERMINAL_FONTS.find((f) => f.id === "cascadia") : undefined) ??
    TERMINAL_FONTS[0]
  );
}

/** The preset nearest to a stored scrollback; on a tie the earlier one. */
export function nearestScrollbackPreset(lines: number): number {
  let best: number = SCROLLBACK_PRESETS[0];
  for (const p of SCROLLBACK_PRESETS) if (Math.abs(p - lines) < Math.abs(best - lines)) best = p;
  return best;
}

const darkQuery = () =>
  typeof window !== "undefined" && typeof window.matchMedia === "function"
    ? window.matchMedia("(prefers-color-scheme: dark)")
    : null;

export function isDarkTheme(theme: ThemeMode): boolean {
  if (theme === "dark") return true;
  if (theme === "light") return false;
  return darkQuery()?.matches ?? true;
}

export function applyTheme(theme: ThemeMode): void {
  document.documentElement.classList.toggle("dark", isDarkTheme(theme));
}

export function onSystemSchemeChange(listener: () => void): void {
  darkQuery()?.addEventListener?.("change", listener);
}

/** The device name, filled once from the computer's name; never overwrites one. */
export async function ensureDeviceName(): Promise<string> {
  // A name set before the stored settings are read would be overwritten by them.
  await persistHandle(useSettingsStore).settled;
  const current = useSettingsStore.getState().deviceName.trim();
  if (current) return current;
  let name = "";
  try {
    const answer = await device.hostname();
    name = typeof answer === "string" ? answer.trim() : "";
  } catch {
    name = "";
  }
  // Another caller may have filled it while we waited.
  const now = useSettingsStore.getState().deviceName.trim();
  if (now) return now;
  if (!name) name = `${platformLabel()} desktop`;
  useSettingsStore.getState().set("deviceName", name);
  return name;
}
