import { describe, expect, it } from "vitest";
import { memoryStorage, persistHandle } from "@/stores/persist";
import { createAlertsStore } from "./persisted";

const raw = (state: object, version: number) => JSON.stringify({ state, version });

describe("migrations of the stored alert rules", () => {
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
});
