import { describe, expect, it } from "vitest";
import { stringifyInSlices } from "./jsonSlices";

class Point {
  constructor(
    public x: number,
    public y: number,
  ) {}
}

const record = (i: number) => ({
  id: `id-${i}`,
  label: `web "${i}" \u2028 ✓ \ud800`,
  port: i % 3 === 0 ? NaN : 22,
  gone: undefined,
  run: () => 1,
  at: new Date(Date.UTC(2026, 0, 1, 0, 0, i)),
  tags: i % 2 ? ["a", undefined, () => 1] : [],
  options: { nested: { deep: [1, 2, { x: null }] } },
});

describe("writing a large value in slices", () => {
  it("writes the text JSON.stringify writes", async () => {
    const servers = Object.fromEntries(Array.from({ length: 500 }, (_, i) => [`id-${i}`, record(i)]));
    const sparse: unknown[] = [];
    sparse[70] = 1;
    const values: unknown[] = [
      { state: { servers, folders: {}, dirty: { servers: Object.keys(servers) }, lastSyncAt: null }, version: 0 },
      // Integer-like keys come first, in JSON.stringify's order too.
      { state: Object.fromEntries(Array.from({ length: 100 }, (_, i) => [i % 2 ? `k${i}` : String(100 - i), i])) },
      Array.from({ length: 200 }, (_, i) => (i % 10 === 0 ? undefined : record(i))),
      sparse,
      Object.assign(Object.create(null), { big: Array.from({ length: 100 }, (_, i) => i) }),
      { map: new Map([["a", 1]]), point: new Point(1, 2), list: Array.from({ length: 100 }, (_, i) => new Point(i, i)) },
      { wrapped: Array.from({ length: 100 }, (_, i) => ({ toJSON: () => `j${i}` })) },
      "text",
      42,
      null,
      undefined,
      () => 1,
      {},
      [],
    ];
    for (const v of values) expect(await stringifyInSlices(v, { sliceMs: 0, yieldTo: async () => {} })).toBe(JSON.stringify(v));
  });

  it("gives the page its turn between entries of a large map held deep inside", async () => {
    const servers = Object.fromEntries(Array.from({ length: 300 }, (_, i) => [`id-${i}`, record(i)]));
    let turns = 0;
    const text = await stringifyInSlices({ state: { servers }, version: 0 }, { sliceMs: 0, yieldTo: async () => void turns++ });
    expect(text).toBe(JSON.stringify({ state: { servers }, version: 0 }));
    expect(turns).toBeGreaterThanOrEqual(300);
  });
});
