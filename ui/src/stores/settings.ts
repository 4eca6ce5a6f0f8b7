// Every preference of the interface that is not an inventory record.

import { create } from "zustand";
import { persistStore, type PersistStorage } from "./persist";

export type ThemeMode = "dark" | "light" | "system";

export const FILE_PANEL_DEFAULT = 13;
export const FILE_PANEL_MAX = 50;
export const MIN_SIDEBAR = 200;
export const MAX_SIDEBAR = 480;
export const MIN_FONT_SIZE = 10;
export const MAX_FONT_SIZE = 20;
export const SCROLLBACK_PRESETS = [5000, 10000, 50000, 100000] as const;

export const DEFAULT_TERMINAL_FONT = '"JetBrains Mono", "SF Mono", ui-monospace, monospace';

export interface Settings {
  theme: ThemeMode;
  terminalFontSize: number;
  terminalFontFamily: string;
  terminalCursorBlink: boolean;
  terminalScrollback: number;
  showHiddenFiles: boolean;
  dualPane: boolean;
  localStartPath: string;
  sidebarWidth: number;
  sidebarCollapsed: boolean;
  filePanelSize: number;
  localPaneSize: number;
  deviceName: string;
  paranoidMode: boolean;
}

export const DEFAULT_SETTINGS: Settings = {
  theme: "dark",
  terminalFontSize: 13,
  terminalFontFamily: DEFAULT_TERMINAL_FONT,
  terminalCursorBlink: true,
  terminalScrollback: 10000,
  showHiddenFiles: false,
  dualPane: false,
  localStartPath: "",
  sidebarWidth: 280,
  sidebarCollapsed: false,
  filePanelSize: FILE_PANEL_DEFAULT,
  localPaneSize: 40,
  deviceName: "",
  paranoidMode: false,
};

export interface SettingsState extends Settings {
  set: <K extends keyof Settings>(key: K, value: Settings[K]) => void;
}

export const SETTINGS_KEY = "kavrin.settings";
export const SETTINGS_VERSION = 2;

export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

const isNum = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/**
 * Reads stored settings over the defaults. kavrin.json is a file the user can
 * edit, so every value is checked: a value of the wrong type or out of range
 * falls back to its default (or is clamped where a range is given).
 */
export function sanitizeSettings(stored: Record<string, unknown>, base: Settings = DEFAULT_SETTINGS): Settings {
  const out: Settings = { ...base };
  const s = stored;
  if (s.theme === "dark" || s.theme === "light" || s.theme === "system") out.theme = s.theme;
  if (isNum(s.terminalFontSize)) out.terminalFontSize = clamp(Math.round(s.terminalFontSize), MIN_FONT_SIZE, MAX_FONT_SIZE);
  if (typeof s.terminalFontFamily === "string" && s.terminalFontFamily.trim()) out.terminalFontFamily = s.terminalFontFamily;
  if (typeof s.terminalCursorBlink === "boolean") out.terminalCursorBlink = s.terminalCursorBlink;
  if (isNum(s.terminalScrollback) && s.terminalScrollback >= 0)
    out.terminalScrollback = Math.min(Math.round(s.terminalScrollback), 1_000_000);
  if (typeof s.showHiddenFiles === "boolean") out.showHiddenFiles = s.showHiddenFiles;
  if (typeof s.dualPane === "boolean") out.dualPane = s.dualPane;
  if (typeof s.localStartPath === "string") out.localStartPath = s.localStartPath;
  if (isNum(s.sidebarWidth)) out.sidebarWidth = clamp(Math.round(s.sidebarWidth), MIN_SIDEBAR, MAX_SIDEBAR);
  if (typeof s.sidebarCollapsed === "boolean") out.sidebarCollapsed = s.sidebarCollapsed;
  if (isNum(s.filePanelSize)) out.filePanelSize = s.filePanelSize > FILE_PANEL_MAX ? FILE_PANEL_DEFAULT : s.filePanelSize;
  if (isNum(s.localPaneSize)) out.localPaneSize = clamp(s.localPaneSize, 0, 100);
  if (typeof s.deviceName === "string") out.deviceName = s.deviceName;
  if (typeof s.paranoidMode === "boolean") out.paranoidMode = s.paranoidMode;
  return out;
}

/** Older versions: before 2 the local pane defaulted to on; it is off now. */
export function migrateSettings(stored: unknown, version: number): Partial<Settings> {
  if (version > SETTINGS_VERSION) throw new Error(`settings of a newer version (${version})`);
  const fields = typeof stored === "object" && stored !== null ? { ...(stored as Record<string, unknown>) } : {};
  if (version < 2) fields.dualPane = false;
  return fields as Partial<Settings>;
}

export function pickSettings(s: Settings): Settings {
  const out = {} as Record<string, unknown>;
  for (const key of Object.keys(DEFAULT_SETTINGS)) out[key] = (s as unknown as Record<string, unknown>)[key];
  return out as unknown as Settings;
}

export function createSettingsStore(storage?: PersistStorage) {
  const store = create<SettingsState>()((set) => ({
    ...DEFAULT_SETTINGS,
    set: (key, value) => set({ [key]: value } as Partial<SettingsState>),
  }));
  persistStore<SettingsState, Settings>(
    store,
    {
      name: SETTINGS_KEY,
      version: SETTINGS_VERSION,
      partialize: pickSettings,
      migrate: migrateSettings,
      merge: (stored, current) => ({ ...current, ...sanitizeSettings(stored as Record<string, unknown>, pickSettings(current)) }),
      storage,
    },
    store,
  );
  return store;
}

export const useSettingsStore = createSettingsStore();
