import { afterEach, describe, expect, it } from "vitest";
import { setPlatformForTests } from "@/lib/platform";
import { persistHandle } from "@/stores/persist";
import { useSettingsStore } from "@/stores/settings";
import { ensureDeviceName } from "./theme";

afterEach(() => {
  delete window.__KAVRIN__;
  useSettingsStore.getState().set("deviceName", "");
});

describe("device name", () => {
  it.each([
    ["the computer's trimmed name", async () => "  build-box \n", "build-box"],
    ["the platform when the core answers empty", async () => "   ", "Linux desktop"],
    ["the platform when the call fails", async () => Promise.reject("device_hostname is not available"), "Linux desktop"],
  ])("is filled from %s", async (_l, answer, expected) => {
    await persistHandle(useSettingsStore).settled;
    setPlatformForTests("linux");
    window.__KAVRIN__ = { invoke: (cmd: string) => (cmd === "device_hostname" ? answer() : Promise.resolve(null)) };
    expect(await ensureDeviceName()).toBe(expected);
    expect(useSettingsStore.getState().deviceName).toBe(expected);
  });

  it("never overwrites a name that is set", async () => {
    await persistHandle(useSettingsStore).settled;
    useSettingsStore.getState().set("deviceName", "my laptop");
    window.__KAVRIN__ = { invoke: async () => "other" };
    expect(await ensureDeviceName()).toBe("my laptop");
  });
});
