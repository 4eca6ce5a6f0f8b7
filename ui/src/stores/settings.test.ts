import { describe, expect, it } from "vitest";
import { memoryStorage, persistHandle } from "./persist";
import { createSettingsStore, DEFAULT_SETTINGS, sanitizeSettings, SETTINGS_KEY } from "./settings";

const value = (state: object, version: number) => JSON.stringify({ state, version });

async function load(raw?: string) {
  const storage = memoryStorage(raw === undefined ? {} : { [SETTINGS_KEY]: raw });
  const store = createSettingsStore(storage);
  await persistHandle(store).flush();
  return { store, storage };
}

describe("settings persistence", () => {
  it("version 1 loads with the local pane off and is written back as version 2", async () => {
    const { store, storage } = await load(value({ dualPane: true, theme: "light" }, 1));
    expect(store.getState().dualPane).toBe(false);
    expect(store.getState().theme).toBe("light");
    const written = JSON.parse(storage.data.get(SETTINGS_KEY)!);
    expect(written.version).toBe(2);
    expect(written.state.dualPane).toBe(false);
  });

  it("drops keys of older builds and keeps only settings", async () => {
    const { store, storage } = await load(
      value({ apiUrl: "https://x", aiApiKey: "sk-secret", autoSyncSeconds: 5, metricsIntervalMs: 1, aiEndpoint: "e", aiModel: "m", dualPane: true }, 1),
    );
    const state = store.getState() as unknown as Record<string, unknown>;
    for (const k of ["apiUrl", "aiApiKey", "autoSyncSeconds", "metricsIntervalMs", "aiEndpoint", "aiModel"]) expect(state[k]).toBeUndefined();
    expect(storage.data.get(SETTINGS_KEY)).not.toContain("sk-secret");
  });

  it("refuses settings written by a newer version and leaves them on disk", async () => {
    const raw = value({ theme: "light" }, 3);
    const { store, storage } = await load(raw);
    expect(persistHandle(store).state).toBe("failed");
    store.getState().set("theme", "system");
    await persistHandle(store).flush();
    expect(storage.data.get(SETTINGS_KEY)).toBe(raw);
  });

  it("a change is written at once as {state, version}", async () => {
    const { store, storage } = await load();
    store.getState().set("sidebarWidth", 333);
    await persistHandle(store).flush();
    expect(JSON.parse(storage.data.get(SETTINGS_KEY)!)).toEqual({ state: { ...DEFAULT_SETTINGS, sidebarWidth: 333 }, version: 2 });
  });
});

describe("settings bounds", () => {
  it.each([
    ["filePanelSize", 70, 13],
    ["filePanelSize", 40, 40],
    ["filePanelSize", 50, 50],
    ["terminalFontSize", 30, 20],
    ["terminalFontSize", 4, 10],
    ["terminalFontSize", "13", 13],
    ["sidebarWidth", 10, 200],
    ["sidebarWidth", 9000, 480],
    ["theme", "neon", "dark"],
    ["terminalCursorBlink", "yes", true],
    ["terminalScrollback", -5, 10000],
    ["terminalFontFamily", "", DEFAULT_SETTINGS.terminalFontFamily],
    ["deviceName", 12, ""],
  ] as const)("%s stored as %j loads as %j", (key, stored, expected) => {
    expect(sanitizeSettings({ [key]: stored })[key]).toEqual(expected);
  });
});
