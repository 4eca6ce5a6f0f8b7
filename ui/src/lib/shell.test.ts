import { afterEach, describe, expect, it } from "vitest";
import { kvStore, STORE_PART_CHARS } from "./shell";

describe("the key-value store", () => {
  const calls: [string, Record<string, unknown>][] = [];
  afterEach(() => {
    delete (window as { __KAVRIN__?: unknown }).__KAVRIN__;
    calls.length = 0;
  });

  it("sends a large value in ordered parts of one write, and small ones whole", async () => {
    (window as { __KAVRIN__?: unknown }).__KAVRIN__ = {
      invoke: async (cmd: string, args: Record<string, unknown>) => {
        calls.push([cmd, args]);
        return cmd === "plugin:store|load" ? 7 : null;
      },
    };
    await kvStore.set("small", "x".repeat(STORE_PART_CHARS));
    const big = Array.from({ length: 2 * STORE_PART_CHARS + 5 }, (_, i) => String.fromCharCode(97 + (i % 26))).join("");
    await kvStore.set("big", big);
    await kvStore.set("big", `${big}!`);
    const sets = calls.filter(([c]) => c !== "plugin:store|load");
    expect(sets[0]).toEqual(["plugin:store|set", { rid: 7, key: "small", value: "x".repeat(STORE_PART_CHARS) }]);
    const parts = sets.slice(1);
    expect(parts.every(([c, a]) => c === "plugin:store|set_part" && a.rid === 7 && a.key === "big")).toBe(true);
    const writes = [...new Set(parts.map(([, a]) => a.write))];
    expect(writes).toHaveLength(2);
    for (const [w, value] of [[writes[0], big], [writes[1], `${big}!`]] as const) {
      const mine = parts.filter(([, a]) => a.write === w).map(([, a]) => a);
      expect(mine.map((a) => a.part).join("")).toBe(value);
      expect(mine.map((a) => a.last)).toEqual([false, false, true]);
      expect(mine.every((a) => (a.part as string).length <= STORE_PART_CHARS)).toBe(true);
    }
  });
});
