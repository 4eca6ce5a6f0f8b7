// Whether the cloud service can be reached, for the banner and the sync status: the web view's online
// flag, a health probe (every minute, every 15 s while unreachable) and what cloud requests report.

import { create } from "zustand";
import { isConnectivityFailure, probeCloudHealth } from "@/lib/api";
import { useAuthStore } from "@/features/account/persisted";

export type CloudIssue = "offline" | "unreachable";

export interface CloudState {
  browserOnline: boolean;
  reachable: boolean | null;
  checking: boolean;
  lastCheckedAt: number | null;
  dismissedKind: CloudIssue | null;
}

export const PROBE_INTERVAL_MS = 60_000;
export const PROBE_RETRY_MS = 15_000;
export const PROBE_MIN_GAP_MS = 3_000;

const online = () => (typeof navigator === "undefined" || navigator.onLine !== false);

export const useCloudStore = create<CloudState>()(() => ({
  browserOnline: online(),
  reachable: null,
  checking: false,
  lastCheckedAt: null,
  dismissedKind: null,
}));

export function cloudBannerKind(signedIn: boolean, browserOnline: boolean, reachable: boolean | null): CloudIssue | null {
  if (!signedIn) return null;
  if (!browserOnline) return "offline";
  if (reachable === false) return "unreachable";
  return null;
}

const currentKind = () => {
  const c = useCloudStore.getState();
  return cloudBannerKind(!!useAuthStore.getState().tokens, c.browserOnline, c.reachable);
};

/** The one way reachability changes: a dismissal survives only while the banner kind stays. */
function commit(patch: Partial<CloudState>): void {
  const before = currentKind();
  useCloudStore.setState(patch);
  if (currentKind() !== before) useCloudStore.setState({ dismissedKind: null });
}

export function useCloudIssue(): CloudIssue | null {
  const signedIn = useAuthStore((s) => !!s.tokens);
  const { browserOnline, reachable } = useCloudStore();
  return cloudBannerKind(signedIn, browserOnline, reachable);
}

// The sync to run when the service answers again, handed in at start-up (setCloudResync): the engine
// reports its requests here, so it sits above this module.
let resync: () => Promise<unknown> = async () => {};
export function setCloudResync(sync: () => Promise<unknown>): void {
  resync = sync;
}

let pending: ReturnType<typeof setTimeout> | null = null;
let running = false;
let lastStart = -Infinity;

function clearPending(): void {
  if (pending) clearTimeout(pending);
  pending = null;
}

function schedule(): void {
  clearPending();
  if (!useAuthStore.getState().tokens || !useCloudStore.getState().browserOnline) return;
  const wait = useCloudStore.getState().reachable === false ? PROBE_RETRY_MS : PROBE_INTERVAL_MS;
  pending = setTimeout(() => void probe(false), wait);
}

export async function probe(forced: boolean): Promise<void> {
  const c = useCloudStore.getState();
  if (running || !useAuthStore.getState().tokens || !c.browserOnline) return;
  if (!forced && Date.now() - lastStart < PROBE_MIN_GAP_MS && c.reachable !== false) return;
  lastStart = Date.now();
  running = true;
  commit({ checking: true });
  const wasUnreachable = c.reachable === false;
  try {
    const ok = await probeCloudHealth();
    commit({ reachable: ok, checking: false, lastCheckedAt: Date.now() });
    if (ok && wasUnreachable) void resync();
  } finally {
    running = false;
    schedule();
  }
}

export function noteCloudError(e: unknown): void {
  if (!isConnectivityFailure(e)) return;
  commit({ reachable: false, checking: false, lastCheckedAt: Date.now() });
  // The retry probe brings the banner down (and a sync) as soon as the service answers.
  if (!running) schedule();
}

export function noteCloudSuccess(): void {
  const was = useCloudStore.getState().reachable;
  commit({ reachable: true, checking: false, lastCheckedAt: Date.now() });
  if (was === false && !running) schedule();
}

export function dismissCloudIssue(): void {
  useCloudStore.setState({ dismissedKind: currentKind() });
}

/** A forced probe, then, when signed in, a sync. */
export async function retryCloud(): Promise<void> {
  await probe(true);
  if (useAuthStore.getState().tokens) await resync();
}

let started = false;
/** Wires the probe to the window, the network and the sign-in; once. */
export function startCloudReachability(): void {
  if (started) return;
  started = true;
  const applyOnline = () => {
    commit({ browserOnline: online() });
    if (useCloudStore.getState().browserOnline) void probe(true);
    else clearPending();
  };
  window.addEventListener("online", applyOnline);
  window.addEventListener("offline", applyOnline);
  const visibleProbe = () => {
    if (document.visibilityState !== "hidden") void probe(false);
  };
  window.addEventListener("focus", visibleProbe);
  document.addEventListener("visibilitychange", visibleProbe);
  useAuthStore.subscribe((s, prev) => {
    if (s.tokens && !prev.tokens) void probe(true);
    else if (!s.tokens && prev.tokens) {
      clearPending();
      commit({ reachable: null, checking: false });
    }
  });
  applyOnline();
}

export function resetReachabilityForTests(): void {
  clearPending();
  running = false;
  lastStart = -Infinity;
  useCloudStore.setState({ browserOnline: true, reachable: null, checking: false, lastCheckedAt: null, dismissedKind: null });
}
