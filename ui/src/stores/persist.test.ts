import { describe, expect, it, vi } from "vitest";
import { create } from "zustand";
import { memoryStorage, persistStore, whenHydrated, type PersistStorage } from "./persist";

interface S {
  a: number;
  b: string;
  transient: number;
}

function makeStore(storage: PersistStorage, extra: Partial<Parameters<typeof persistStore<S, { a: number; b: string }>>[1]> = {}) {
  const store = create<S>()(() => ({ a: 1, b: "x", transient: 0 }));
  const handle = persistStore<S, { a: number; b: string }>(
    store,
    { name: "kavrin.test", version: 1, partialize: (s) => ({ a: s.a, b: s.b }), storage, ...extra },
    store,
  );
  return { store, handle };
}

/** A storage whose reads wait until released, to act between creation and load. */
function slowStorage(initial: Record<string, string>) {
  const inner = memoryStorage(initial);
  let release!: () => void;
  const gate = new Promise<void>((r) => (release = r));
  const storage: PersistStorage = {
    getItem: async (n) => {
      await gate;
      return inner.getItem(n);
    },
    setItem: (n, v) => inner.setItem(n, v),
    removeItem: (n) => inner.removeItem(n),
  };
  return { storage, inner, release };
}

const stored = (state: object, version = 1) => JSON.stringify({ state, version });

describe("persisted stores", () => {
  it("starts from defaults without a stored value, counts as loaded and writes only on change", async () => {
    const storage = memoryStorage();
    const { store, handle } = makeStore(storage);
    await whenHydrated(store);
    expect(handle.state).toBe("loaded");
    expect(storage.writes).toEqual([]);
    store.setState({ a: 5 });
    await handle.flush();
    expect(JSON.parse(storage.data.get("kavrin.test")!)).toEqual({ state: { a: 5, b: "x" }, version: 1 });
  });

  it("loads stored fields over the defaults and ignores keys it does not know", async () => {
    const storage = memoryStorage({ "kavrin.test": stored({ a: 7, stray: true }) });
    const { store } = makeStore(storage);
    await whenHydrated(store);
    expect(store.getState()).toEqual({ a: 7, b: "x", transient: 0 });
  });

  it("never writes before the stored value is read, and keeps what the file holds", async () => {
    const { storage, inner, release } = slowStorage({ "kavrin.test": stored({ a: 42, b: "disk" }) });
    const { store, handle } = makeStore(storage);
    store.setState({ transient: 3 }); // a change before the load finished
    expect(inner.writes).toEqual([]);
    release();
    await handle.flush();
    expect(store.getState()).toMatchObject({ a: 42, b: "disk", transient: 3 });
    // The early change is saved once, merged with what was on disk, not as defaults.
    expect(inner.writes.map((w) => JSON.parse(w.value))).toEqual([{ state: { a: 42, b: "disk" }, version: 1 }]);
  });

  it.each([
    ["invalid JSON", "{not json"],
    ["a value that is not an object", "[1,2]"],
    ["an unknown version without a migration", stored({ a: 9 }, 7)],
  ])("leaves %s untouched, runs on defaults and never writes", async (_label, raw) => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const storage = memoryStorage({ "kavrin.test": raw });
    const { store, handle } = makeStore(storage);
    expect(await handle.settled).toBe("failed");
    store.setState({ a: 100 });
    await handle.flush();
    expect(storage.data.get("kavrin.test")).toBe(raw);
    expect(storage.writes).toEqual([]);
    expect(store.getState().a).toBe(100);
    err.mockRestore();
  });

  it("a failing read fails the load without writing", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => {});
    const storage = memoryStorage();
    storage.getItem = async () => {
      throw new Error("kavrin.json could not be opened");
    };
    const { store, handle } = makeStore(storage);
    expect(await handle.settled).toBe("failed");
    store.setState({ a: 2 });
    await handle.flush();
    expect(storage.writes).toEqual([]);
    err.mockRestore();
  });

  it("migrates an older version and writes the result back at once", async () => {
    const storage = memoryStorage({ "kavrin.test": stored({ a: 3 }, 0) });
    const migrate = vi.fn((s: unknown, v: number) => ({ ...(s as object), b: `from v${v}` }));
    const { store, handle } = makeStore(storage, { migrate });
    await handle.flush();
    expect(migrate).toHaveBeenCalledWith({ a: 3 }, 0);
    expect(store.getState()).toMatchObject({ a: 3, b: "from v0" });
    expect(JSON.parse(storage.writes[0].value)).toEqual({ state: { a: 3, b: "from v0" }, version: 1 });
  });

  it("writes every change in order, the last value winning", async () => {
    const storage = memoryStorage();
    const { store, handle } = makeStore(storage);
    await whenHydrated(store);
    for (let i = 1; i <= 5; i++) store.setState({ a: i });
    await handle.flush();
    expect(JSON.parse(storage.data.get("kavrin.test")!).state.a).toBe(5);
    const seen = storage.writes.map((w) => JSON.parse(w.value).state.a);
    expect([...seen].sort((x, y) => x - y)).toEqual(seen);
  });

  it("writes nothing for a change of fields it does not save, and writes again after a failed write", async () => {
    const inner = memoryStorage();
    let failNext = false;
    const storage: PersistStorage = {
      getItem: (n) => inner.getItem(n),
      setItem: async (n, v) => {
        if (failNext) {
          failNext = false;
          throw new Error("disk full");
        }
        return inner.setItem(n, v);
      },
      removeItem: (n) => inner.removeItem(n),
    };
    const { store, handle } = makeStore(storage);
    await whenHydrated(store);
    store.setState({ a: 2 });
    await handle.flush();
    store.setState({ transient: 1 });
    store.setState({ transient: 2 });
    await handle.flush();
    expect(inner.writes.map((w) => JSON.parse(w.value).state)).toEqual([{ a: 2, b: "x" }]);
    vi.spyOn(console, "error").mockImplementation(() => {});
    failNext = true;
    store.setState({ b: "y" });
    await handle.flush();
    // The same fields again: the failed write left the file behind them, so this one goes out.
    store.setState({ transient: 3 });
    await handle.flush();
    expect(inner.writes.map((w) => JSON.parse(w.value).state)).toEqual([{ a: 2, b: "x" }, { a: 2, b: "y" }]);
  });

  it("with deferred writes, serialises after the change's own task, once for a burst", async () => {
    const storage = memoryStorage();
    const { store, handle } = makeStore(storage, { deferWrite: true });
    await whenHydrated(store);
    store.setState({ a: 2 });
    store.setState({ a: 3 });
    await Promise.resolve();
    expect(storage.writes).toEqual([]);
    await handle.flush();
    expect(storage.writes.map((w) => JSON.parse(w.value).state.a)).toEqual([3]);
  });

  it("with a gap between writes, collapses the changes meanwhile into one later write, which a flush does not wait for", async () => {
    vi.useFakeTimers();
    try {
      const storage = memoryStorage();
      const { store, handle } = makeStore(storage, { writeGapMs: 1000 });
      await whenHydrated(store);
      const written = () => storage.writes.map((w) => JSON.parse(w.value).state.a);
      store.setState({ a: 2 });
      await vi.advanceTimersByTimeAsync(0);
      expect(written()).toEqual([2]);
      // Three steps of one piece of work within the gap: one write, of the last, when the gap is over.
      store.setState({ a: 3 });
      store.setState({ a: 4 });
      await vi.advanceTimersByTimeAsync(500);
      store.setState({ a: 5 });
      await vi.advanceTimersByTimeAsync(400);
      expect(written()).toEqual([2]);
      await vi.advanceTimersByTimeAsync(100);
      expect(written()).toEqual([2, 5]);
      // A change within the next gap, then a flush (the window closing): written at once.
      store.setState({ a: 6 });
      await vi.advanceTimersByTimeAsync(10);
      await handle.flush();
      expect(written()).toEqual([2, 5, 6]);
    } finally {
      vi.useRealTimers();
    }
  });
});
