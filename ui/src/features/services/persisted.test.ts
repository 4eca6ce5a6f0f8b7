import { describe, expect, it } from "vitest";
import { memoryStorage, persistHandle } from "@/stores/persist";
import { createServicePinsStore, migrateServicePins } from "./persisted";

const raw = (state: object, version: number) => JSON.stringify({ state, version });

describe("migrations of the stored service pins", () => {
  it.each([
    [["docker", "systemd", "nginx"], ["docker", "github", "systemd", "nginx"]],
    [["docker", "nginx"], ["docker", "nginx", "github"]],
    [["github", "docker", "systemd"], ["github", "docker", "systemd"]],
    [[], ["github"]],
  ])("service pins %j of version 1 load as %j", (before, after) => {
    expect(migrateServicePins({ byProfile: { p: before } }, 1).byProfile.p).toEqual(after);
  });

  it("service pins are written back as version 2", async () => {
    const storage = memoryStorage({ "kavrin.servicePins": raw({ byProfile: { p: ["systemd"] } }, 1) });
    const store = createServicePinsStore(storage);
    await persistHandle(store).flush();
    expect(JSON.parse(storage.data.get("kavrin.servicePins")!)).toEqual({ state: { byProfile: { p: ["github", "systemd"] } }, version: 2 });
  });
});
