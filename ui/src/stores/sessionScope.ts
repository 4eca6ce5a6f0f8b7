// Per-session lifetimes. Every feature that keeps data for a session keeps it in a SessionMap (or
// adds a disposable to the session's scope), and the sessions store disposes the scope once: when
// the tab closes, or when a reconnect moves the tab onto a new id. On that re-key a map that
// follows the tab carries its entry to the new id; every other entry is released with the old id.

export interface Disposable {
  dispose(): void;
}

export const toDisposable = (dispose: () => void): Disposable => ({ dispose });

/** A set of disposables released together, once; one added after that is released at once. */
export class DisposableStore implements Disposable {
  private readonly items = new Set<Disposable>();
  private disposed = false;

  get isDisposed(): boolean {
    return this.disposed;
  }

  add<T extends Disposable>(item: T): T {
    if (this.disposed) item.dispose();
    else this.items.add(item);
    return item;
  }

  /** Takes an item out without releasing it (its owner released it already). */
  delete(item: Disposable): void {
    this.items.delete(item);
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    const items = [...this.items];
    this.items.clear();
    // One failing release must not keep the others.
    const errors: unknown[] = [];
    for (const item of items) {
      try {
        item.dispose();
      } catch (err) {
        errors.push(err);
      }
    }
    if (errors.length) throw errors[0];
  }
}

// The one module-level home of per-session lifetimes: each entry is removed when its scope is disposed.
const scopes = new Map<string, DisposableStore>();

/** The session's scope, made on first use. */
export function sessionScope(sessionId: string): DisposableStore {
  let scope = scopes.get(sessionId);
  if (!scope) {
    scope = new DisposableStore();
    scopes.set(sessionId, scope);
  }
  return scope;
}

export function disposeSessionScope(sessionId: string): void {
  const scope = scopes.get(sessionId);
  scopes.delete(sessionId);
  try {
    scope?.dispose();
  } finally {
    for (const r of registries) r.forget?.(sessionId);
  }
}

/** What a map does with a session's entry when the tab moves to a new id. */
export type RekeyPolicy<V> = "drop" | "move" | ((moved: V, existing: V | undefined) => V);

interface Registry {
  readonly name: string;
  has(sessionId: string): boolean;
  rekey(oldId: string, newId: string): void;
  /** Keyed stores kept elsewhere (a zustand store) are released here; session maps through the scope. */
  forget?(sessionId: string): void;
}

const registries: Registry[] = [];

/**
 * Puts a store that keys its own state by session id (a zustand store, say) under the same
 * lifetime: `forget` runs when the session's scope is disposed, `rekey` when its tab moves.
 */
export function registerSessionStore(store: Required<Registry>): void {
  registries.push(store);
}

/** A registry of per-session data whose entries are released with their session. */
export class SessionMap<V> implements Registry {
  private readonly entries = new Map<string, { value: V; handle: Disposable }>();

  constructor(
    readonly name: string,
    private readonly options: { onRekey?: RekeyPolicy<V>; release?: (value: V, sessionId: string) => void } = {},
  ) {
    registries.push(this);
  }

  get(sessionId: string): V | undefined {
    return this.entries.get(sessionId)?.value;
  }

  has(sessionId: string): boolean {
    return this.entries.has(sessionId);
  }

  get size(): number {
    return this.entries.size;
  }

  *[Symbol.iterator](): IterableIterator<[string, V]> {
    for (const [id, e] of [...this.entries]) yield [id, e.value];
  }

  set(sessionId: string, value: V): V {
    const held = this.entries.get(sessionId);
    if (held) {
      held.value = value;
      return value;
    }
    const handle = toDisposable(() => this.release(sessionId));
    this.entries.set(sessionId, { value, handle });
    sessionScope(sessionId).add(handle);
    return value;
  }

  /** Removes the entry without its release hook (the caller has finished with it). */
  delete(sessionId: string): boolean {
    const held = this.entries.get(sessionId);
    if (!held) return false;
    this.entries.delete(sessionId);
    scopes.get(sessionId)?.delete(held.handle);
    return true;
  }

  rekey(oldId: string, newId: string): void {
    const policy = this.options.onRekey ?? "drop";
    const held = this.entries.get(oldId);
    if (!held || policy === "drop") return;
    this.delete(oldId);
    const existing = this.get(newId);
    this.set(newId, typeof policy === "function" ? policy(held.value, existing) : held.value);
  }

  private release(sessionId: string): void {
    const held = this.entries.get(sessionId);
    if (!held) return;
    this.entries.delete(sessionId);
    this.options.release?.(held.value, sessionId);
  }

  /** For tests: forget every entry without releasing. */
  clear(): void {
    for (const id of [...this.entries.keys()]) this.delete(id);
  }
}

/** The tab moved from `oldId` to `newId`: following entries move, the old scope is disposed. */
export function rekeySessionScope(oldId: string, newId: string): void {
  if (oldId === newId) return;
  for (const r of registries) r.rekey(oldId, newId);
  disposeSessionScope(oldId);
}

/** Every registry's name that still holds an entry for the session; for tests and diagnostics. */
export function registriesHolding(sessionId: string): string[] {
  const names = registries.filter((r) => r.has(sessionId)).map((r) => r.name);
  if (scopes.has(sessionId)) names.push("session scope");
  return names;
}

export const sessionRegistryNames = (): string[] => registries.map((r) => r.name);
