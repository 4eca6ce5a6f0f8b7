import { describe, expect, it } from "vitest";
import { memoryStorage, persistHandle } from "./persist";
import { createAlertsStore, createServicePinsStore, migrateAiChats, migrateServicePins } from "./persisted";

const raw = (state: object, version: number) => JSON.stringify({ state, version });

describe("migrations of the persisted stores", () => {
  it("alerts of version 1 with only a CPU rule gain the built-in disk rule and no memory rule", async () => {
    const cpu = { id: "rule-1", enabled: true, metric: "cpu", threshold: 80, forSeconds: 60, cooldownSeconds: 300 };
    const storage = memoryStorage({ "kavrin.alerts": raw({ rules: [cpu] }, 1) });
    const store = createAlertsStore(storage);
    await persistHandle(store).flush();
    expect(store.getState().rules.map((r) => r.id)).toEqual(["rule-1", "default-disk"]);
    expect(JSON.parse(storage.data.get("kavrin.alerts")!).version).toBe(2);
  });

  it("alerts of version 1 that already watch the disk are kept as they are", async () => {
    const disk = { id: "rule-2", enabled: false, metric: "disk", threshold: 95, forSeconds: 60, cooldownSeconds: 300 };
    const store = createAlertsStore(memoryStorage({ "kavrin.alerts": raw({ rules: [disk] }, 1) }));
    await persistHandle(store).flush();
    expect(store.getState().rules).toEqual([disk]);
  });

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

  it("AI chats of version 0 mark every live chat with content dirty", () => {
    const out = migrateAiChats(
      {
        chats: {
          a: { title: "x", lines: [{ role: "user", text: "hi" }], messages: [] },
          b: { title: "", lines: [], messages: [] },
          c: { title: "gone", lines: [{}], deletedAt: 5 },
          d: { payloadCiphertext: "sealed" },
          e: "broken",
        },
        order: ["a", "zz", "b"],
      },
      0,
    );
    expect(out.dirty.sort()).toEqual(["a", "d"]);
    expect(out.order).toEqual(["a", "b"]);
    expect(out.chats.b.title).toBe("New chat");
    expect(out.chats.e).toBeUndefined();
  });
});
