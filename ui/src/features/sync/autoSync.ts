// What starts a sync by itself: a heartbeat, returning to the window, the network coming back, a
// sign-in, and edits (a burst of them is one run). Runs are never closer than 3 s; a failed run is
// tried again after 10 s.

import { AUTO_SYNC_SECONDS } from "@/lib/product";
import { useAuthStore } from "@/features/account/persisted";
import { pullParameters } from "@/features/vault/store";
import { useInventoryStore, INVENTORY_RESOURCES } from "@/stores/inventory";
import { claimFor, syncNow } from "./engine";
import { participantsDirty } from "./participants";
import { accountScope, scopedTimeout } from "./scope";
import type { Disposable } from "@/stores/sessionScope";

export const EDIT_DELAY_MS = 1_500;
export const MIN_GAP_MS = 3_000;
export const RETRY_MS = 10_000;

let lastStart = -Infinity;
// Both timers belong to the account's scope: a sign-out or an erase clears them.
let scheduled: Disposable | null = null;
let editTimer: Disposable | null = null;

function schedule(ms: number): void {
  scheduled?.dispose();
  scheduled = scopedTimeout(accountScope(), () => {
    scheduled = null;
    void autoSyncRun();
  }, ms);
}

export async function autoSyncRun(): Promise<void> {
  const auth = useAuthStore.getState();
  if (!auth.tokens || useInventoryStore.getState().syncing) return;
  const uid = auth.user && typeof auth.user.id === "string" ? auth.user.id : null;
  // The last guard against pushing one account's servers into another.
  if (uid) claimFor(uid);
  const gap = Date.now() - lastStart;
  if (gap < MIN_GAP_MS) {
    schedule(MIN_GAP_MS - gap);
    return;
  }
  scheduled?.dispose();
  scheduled = null;
  lastStart = Date.now();
  const scope = accountScope();
  await syncNow();
  // Signed out or erased meanwhile: nothing more is done for that account.
  if (scope.isDisposed) return;
  await pullParameters().catch(() => {});
  if (useInventoryStore.getState().lastSyncError) schedule(RETRY_MS);
}

const anyDirty = () => {
  const d = useInventoryStore.getState().dirty;
  return INVENTORY_RESOURCES.some((r) => (d[r]?.length ?? 0) > 0) || participantsDirty();
};

/** A change of dirty records (inventory or a participant's): one run after the burst settles. */
export function noteDirtyChange(): void {
  if (!anyDirty()) return;
  editTimer?.dispose();
  editTimer = scopedTimeout(accountScope(), () => {
    editTimer = null;
    void autoSyncRun();
  }, EDIT_DELAY_MS);
}

let teardown: (() => void) | null = null;

/** Wires the triggers once; answers the teardown. */
export function startAutoSync(): () => void {
  if (teardown) return teardown;
  const run = () => void autoSyncRun();
  const visible = () => {
    if (document.visibilityState !== "hidden") run();
  };
  const heartbeat = setInterval(run, AUTO_SYNC_SECONDS * 1000);
  window.addEventListener("focus", run);
  window.addEventListener("online", run);
  document.addEventListener("visibilitychange", visible);
  const stopAuth = useAuthStore.subscribe((s, prev) => {
    if (s.tokens && !prev.tokens) run();
  });
  const stopDirty = useInventoryStore.subscribe((s, prev) => {
    if (s.dirty !== prev.dirty) noteDirtyChange();
  });
  run();
  teardown = () => {
    clearInterval(heartbeat);
    window.removeEventListener("focus", run);
    window.removeEventListener("online", run);
    document.removeEventListener("visibilitychange", visible);
    stopAuth();
    stopDirty();
    scheduled?.dispose();
    editTimer?.dispose();
    scheduled = editTimer = null;
    lastStart = -Infinity;
    teardown = null;
  };
  return teardown;
}
