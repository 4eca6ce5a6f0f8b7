// The lifetimes of what the cloud features keep for the signed-in account and for the open vault, as
// a session's scope keeps a tab's data: the sync engine's, the workspaces store's and auto-sync's
// caches and timers join the current scope, and sign-out, an erase (or another account's data being
// wiped) and a vault lock dispose it. Work that started in a scope (a sync run, a refresh) holds it and
// drops every answer that arrives once it is gone, so nothing of one account lands in the next.

import { DisposableStore, toDisposable, type Disposable } from "@/stores/sessionScope";

let account = new DisposableStore();
let vaultOpen = new DisposableStore();
nest(account, vaultOpen);

/** The vault scope ends with the account scope it was made in (never with a later one). */
function nest(outer: DisposableStore, inner: DisposableStore): void {
  outer.add(toDisposable(() => inner.dispose()));
}

/** The scope of the account signed in now (and of the local copy it owns). */
export const accountScope = (): DisposableStore => account;

/** The scope of the vault while it is open (inside the account's: it ends with it). */
export const vaultScope = (): DisposableStore => vaultOpen;

/** Sign-out, expiry, an erase: everything kept for the account goes, and work under way is dropped. */
export function endAccountScope(): void {
  const old = account;
  account = new DisposableStore();
  vaultOpen = new DisposableStore();
  nest(account, vaultOpen);
  old.dispose();
}

/** The vault locked: what was opened with its key goes. */
export function endVaultScope(): void {
  const old = vaultOpen;
  vaultOpen = new DisposableStore();
  nest(account, vaultOpen);
  old.dispose();
}

/** Raised inside work whose scope ended; the work's owner drops it silently. */
export class StaleScopeError extends Error {
  constructor() {
    super("The account this work belonged to has gone.");
    this.name = "StaleScopeError";
  }
}

export const isStaleScope = (e: unknown): boolean => e instanceof StaleScopeError;

/** Throws when the scope has ended: the caller is about to act for an account that is gone. */
export function checkScope(scope: DisposableStore): void {
  if (scope.isDisposed) throw new StaleScopeError();
}

/** A timer that the scope clears when it ends (none is set in an ended scope); disposing it clears it too. */
export function scopedTimeout(scope: DisposableStore, f: () => void, ms: number): Disposable {
  if (scope.isDisposed) return toDisposable(() => {});
  const held = scope.add(toDisposable(() => clearTimeout(timer)));
  const timer = setTimeout(() => {
    scope.delete(held);
    f();
  }, ms);
  return toDisposable(() => {
    clearTimeout(timer);
    scope.delete(held);
  });
}
