// Persistence of the interface's stores in kavrin.json (or, in a plain
// browser, local storage), one key per store holding {"state","version"}.
//
// Two rules keep the file safe:
// - a store never writes before its stored value has been read, so an early
//   change cannot overwrite what is on disk with defaults;
// - a stored value that cannot be read (bad JSON, unknown version without a
//   migration, a failing read) is left exactly as it is: the store runs on its
//   defaults in memory, marked "failed", and writes nothing until reloaded.

import { useSyncExternalStore } from "react";
import type { StoreApi } from "zustand";
import { hasBridge, kvStore } from "@/lib/shell";
import { stringifyInSlices } from "@/lib/jsonSlices";
import { span } from "@/lib/timeline";
import { nextFrame } from "@/lib/tasks";

export interface PersistStorage {
  getItem(name: string): Promise<string | null>;
  setItem(name: string, value: string): Promise<void>;
  removeItem(name: string): Promise<void>;
}

const browserStorage: PersistStorage = {
  async getItem(name) {
    return window.localStorage.getItem(name);
  },
  async setItem(name, value) {
    window.localStorage.setItem(name, value);
  },
  async removeItem(name) {
    window.localStorage.removeItem(name);
  },
};

const shellStorage: PersistStorage = {
  getItem: (name) => kvStore.get(name),
  setItem: (name, value) => kvStore.set(name, value),
  removeItem: (name) => kvStore.delete(name),
};

/** The adapter every persisted store uses; chosen per call so tests can swap the bridge. */
export const appStorage: PersistStorage = {
  getItem: (name) => (hasBridge() ? shellStorage : browserStorage).getItem(name),
  setItem: (name, value) => (hasBridge() ? shellStorage : browserStorage).setItem(name, value),
  removeItem: (name) => (hasBridge() ? shellStorage : browserStorage).removeItem(name),
};

/** An in-memory storage, for tests and for code that must not touch the file. */
export function memoryStorage(initial: Record<string, string> = {}): PersistStorage & {
  data: Map<string, string>;
  writes: { name: string; value: string }[];
} {
  const data = new Map(Object.entries(initial));
  const writes: { name: string; value: string }[] = [];
  return {
    data,
    writes,
    async getItem(name) {
      return data.has(name) ? (data.get(name) as string) : null;
    },
    async setItem(name, value) {
      writes.push({ name, value });
      data.set(name, value);
    },
    async removeItem(name) {
      data.delete(name);
    },
  };
}

export type LoadState = "loading" | "loaded" | "failed";

export interface PersistOptions<S, P extends object> {
  name: string;
  version: number;
  partialize: (state: S) => P;
  /** Turns a value stored under another version into this version's fields. */
  migrate?: (stored: unknown, version: number) => Partial<P>;
  /** Combines the stored fields with the current state; default: stored fields over current, one level deep. */
  merge?: (stored: Partial<P>, current: S) => S;
  afterLoad?: () => void;
  storage?: PersistStorage;
  /**
   * Serialise in tasks of their own rather than inside the change, in slices: for a store whose value
   * is large (the inventory), so that the change's own work and the page's drawing come first.
   */
  deferWrite?: boolean;
  /**
   * The least time between the starts of two writes: changes meanwhile wait and collapse into the
   * next one. For a large store that one piece of work changes in several steps (a sync's pull, push
   * and pull), which would otherwise write it whole after each. `flush` does not wait.
   */
  writeGapMs?: number;
}

export interface PersistHandle {
  readonly name: string;
  readonly state: LoadState;
  readonly error: unknown;
  /** Resolves once the store has loaded; never for a failed load. */
  readonly loaded: Promise<void>;
  /** Resolves once the load has settled either way. */
  readonly settled: Promise<LoadState>;
  subscribe(listener: () => void): () => void;
  /** Resolves when every write queued so far has reached the storage. */
  flush(): Promise<void>;
}

const handles = new WeakMap<object, PersistHandle>();

/** The same fields holding the same values (by identity: stores replace what they change). */
function sameFields(a: object, b: object): boolean {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

export function persistHandle(store: object): PersistHandle {
  const h = handles.get(store);
  if (!h) throw new Error("store is not persisted");
  return h;
}

function defaultMerge<S, P extends object>(stored: Partial<P>, current: S, known: P): S {
  const next = { ...current } as Record<string, unknown>;
  for (const key of Object.keys(known)) {
    if (Object.prototype.hasOwnProperty.call(stored, key)) next[key] = (stored as Record<string, unknown>)[key];
  }
  return next as S;
}

/**
 * Attaches persistence to a zustand store and starts loading at once.
 * `target` is the object handed to whenHydrated/useHydrated (the hook or the api).
 */
export function persistStore<S, P extends object>(
  api: StoreApi<S>,
  options: PersistOptions<S, P>,
  target: object = api,
): PersistHandle {
  const storage = options.storage ?? appStorage;
  let state: LoadState = "loading";
  let error: unknown = null;
  let changedBeforeLoad = false;
  let applying = false;
  const listeners = new Set<() => void>();

  let resolveLoaded!: () => void;
  let resolveSettled!: (s: LoadState) => void;
  const loaded = new Promise<void>((r) => (resolveLoaded = r));
  const settled = new Promise<LoadState>((r) => (resolveSettled = r));

  // Writes go out one at a time, newest value last; values queued behind a
  // running write collapse into the latest, which is serialised only when its
  // turn comes (a burst of changes costs one serialisation, not one each).
  // A change of fields that are not saved (a store's busy flags) writes nothing: the saved fields are
  // those last written, value for value, so serialising them again (a megabyte for a big inventory)
  // would only repeat the file.
  let inFlight: Promise<void> = Promise.resolve();
  let pending: { s: S } | null = null;
  let draining = false;
  let written: P | null = null;
  let lastWrite = -Infinity;
  let flushing = 0;
  let hurry: (() => void) | null = null;
  const gapLeft = () => (flushing ? 0 : lastWrite + (options.writeGapMs ?? 0) - performance.now());
  const drain = async () => {
    draining = true;
    // After the next frame: the change itself is drawn first, in a task of its own.
    if (options.deferWrite) await nextFrame();
    while (pending !== null) {
      const wait = gapLeft();
      if (wait > 0) {
        await new Promise<void>((resolve) => {
          const timer = setTimeout(resolve, wait);
          hurry = () => {
            clearTimeout(timer);
            resolve();
          };
        });
        hurry = null;
      }
      const next = pending.s;
      pending = null;
      const value = options.partialize(next);
      if (written !== null && sameFields(value, written)) continue;
      try {
        const t0 = performance.now();
        lastWrite = t0;
        const file = { state: value, version: options.version };
        // A large value is written in slices, between which the page draws and answers.
        const text = options.deferWrite ? ((await stringifyInSlices(file)) as string) : JSON.stringify(file);
        const saving = storage.setItem(options.name, text);
        span(`kavrin.persist.${options.name}`, t0);
        await saving;
        written = value;
      } catch (err) {
        written = null;
        console.error(`could not save ${options.name}`, err);
      }
    }
    draining = false;
  };
  const write = (s: S) => {
    pending = { s };
    if (!draining) inFlight = drain();
  };

  const settle = (next: LoadState) => {
    state = next;
    if (next === "loaded") resolveLoaded();
    resolveSettled(next);
    for (const l of [...listeners]) l();
  };

  const fail = (why: string, err?: unknown) => {
    error = err ?? why;
    console.error(`${options.name}: ${why}; the stored value is left untouched`, err ?? "");
    settle("failed");
  };

  api.subscribe((s) => {
    if (applying) return;
    if (state === "loaded") write(s);
    else if (state === "loading") changedBeforeLoad = true;
  });

  const load = async () => {
    let raw: string | null;
    try {
      raw = await storage.getItem(options.name);
    } catch (err) {
      fail("could not be read", err);
      return;
    }
    let migrated = false;
    if (raw !== null) {
      let parsed: unknown;
      try {
        parsed = JSON.parse(raw);
      } catch (err) {
        fail("is not valid JSON", err);
        return;
      }
      if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) {
        fail("is not an object");
        return;
      }
      const stored = (parsed as { state?: unknown }).state;
      const version = (parsed as { version?: unknown }).version;
      let fields: unknown = stored;
      if (typeof version === "number" && version !== options.version) {
        if (!options.migrate) {
          fail(`has version ${version} and no migration to ${options.version}`);
          return;
        }
        try {
          fields = options.migrate(stored, version);
        } catch (err) {
          fail("could not be migrated", err);
          return;
        }
        migrated = true;
      }
      if (typeof fields !== "object" || fields === null || Array.isArray(fields)) {
        fail("holds no state object");
        return;
      }
      const current = api.getState();
      const merged = options.merge
        ? options.merge(fields as Partial<P>, current)
        : defaultMerge(fields as Partial<P>, current, options.partialize(current));
      applying = true;
      try {
        api.setState(merged, true);
      } finally {
        applying = false;
      }
    }
    settle("loaded");
    if (migrated || changedBeforeLoad) write(api.getState());
    try {
      options.afterLoad?.();
    } catch (err) {
      console.error(`${options.name}: after-load step failed`, err);
    }
  };

  const handle: PersistHandle = {
    name: options.name,
    get state() {
      return state;
    },
    get error() {
      return error;
    },
    loaded,
    settled,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    async flush() {
      await settled;
      flushing++;
      try {
        hurry?.();
        while (draining || pending !== null) await inFlight;
      } finally {
        flushing--;
      }
    },
  };
  handles.set(target, handle);
  if (target !== api) handles.set(api, handle);
  void load();
  return handle;
}

export function whenHydrated(store: object): Promise<void> {
  return persistHandle(store).loaded;
}

export function useLoadState(store: object): LoadState {
  const h = persistHandle(store);
  return useSyncExternalStore(h.subscribe, () => h.state);
}

export function useHydrated(store: object): boolean {
  return useLoadState(store) === "loaded";
}
