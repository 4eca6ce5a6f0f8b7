// A dropped session: its tab stays, and one loop per profile reconnects it with backoff (so a
// flaky link never opens parallel sessions); closing a tab ends its session for good.

import { toast } from "sonner";
import { errorMessage, ssh } from "@/lib/ipc";
import { useSessionsStore } from "@/stores/sessions";
import { useSettingsStore } from "@/stores/settings";
import { SessionMap } from "@/stores/sessionScope";
import { isLive, liveServer, useInventoryStore } from "@/features/inventory/store";
import type { ServerProfile } from "@/features/inventory/types";
import { recordAudit } from "@/features/sync/account";
import { sharedServers } from "@/features/workspaces/store";
import {
  CancelledError,
  DIM,
  isAuthFailure,
  isSessionLive,
  removeSession,
  resumeFromSession,
  sessionsOf,
  writeLine,
  YELLOW,
  type SessionResumeState,
} from "./sessionTabs";
import { setReconnecting, setRetryAt, useConnectionStore } from "./store";

/**
 * What a dropped tab reconnects with: the own record (a deleted one stops it), else a workspace's
 * shared view of the server, which reconnects like any other.
 */
function profileOf(pid: string | null | undefined): ServerProfile | undefined {
  if (!pid) return undefined;
  return (useInventoryStore.getState().servers[pid] as ServerProfile | undefined) ?? sharedServers().find((v) => v.id === pid);
}

function liveProfileOf(pid: string | null | undefined): ServerProfile | undefined {
  const p = profileOf(pid);
  return p && isLive(p) ? p : undefined;
}

// ---- module state -------------------------------------------------------------

// In flight, keyed by profile rather than session: a loop outlives its dropped session and removes itself when it ends.
const loops = new Map<string, AbortController>();
// Sessions the user closed (their disconnect is not a drop), and what a dropped tab resumes with.
const userClosed = new SessionMap<true>("closed by the user");
const resumes = new SessionMap<SessionResumeState>("reconnect records");
// In flight: profiles whose reconnect attempt is between its connect call and the answer.
const inConnect = new Set<string>();

/** For tests: forget every loop and note. */
export function resetConnectionState(): void {
  for (const c of loops.values()) c.abort();
  loops.clear();
  userClosed.clear();
  resumes.clear();
  inConnect.clear();
}

/** One attempt of the loop: the connect flow, which hands itself in (it sits above this module). */
export type ReconnectAttempt = (
  profile: ServerProfile,
  options: { interactive: boolean; fromReconnect: true; resume: SessionResumeState; signal: AbortSignal },
) => Promise<string | null>;
// Handed in by connect.ts as it loads; every session is opened there, so it is set before any drop.
let attemptConnect: ReconnectAttempt = () => Promise.reject(new Error("Reconnecting is not available yet."));
export function setReconnectAttempt(attempt: ReconnectAttempt): void {
  attemptConnect = attempt;
}

export const reconnectsRunning = (): boolean => loops.size > 0;
export const reconnectRecord = (droppedSessionId: string): SessionResumeState | undefined => resumes.get(droppedSessionId);
export const forgetReconnectRecord = (droppedSessionId: string): void => void resumes.delete(droppedSessionId);

export function expandSidebarWhenIdle(): void {
  if (useSessionsStore.getState().order.length === 0 && !reconnectsRunning()) {
    useSettingsStore.getState().set("sidebarCollapsed", false);
  }
}

// ---- disconnecting ---------------------------------------------------------------

export function disconnectSession(sessionId: string): void {
  userClosed.set(sessionId, true);
  const entry = useSessionsStore.getState().sessions[sessionId];
  const profileId = resumes.get(sessionId)?.profileId ?? entry?.snapshot.profileId;
  if (profileId) cancelReconnect(profileId);
  resumes.delete(sessionId);
  if (entry) {
    const profile = liveServer(profileId);
    const snap = entry.snapshot;
    recordAudit("disconnect", {
      id: profileId ?? null,
      label: profile?.label ?? entry.label,
      host: snap.host,
      port: snap.port,
      metadataCiphertext: profile?.metadataCiphertext,
    });
  }
  removeSession(sessionId);
  expandSidebarWhenIdle();
  ssh.disconnect(sessionId).catch(() => {});
}

export function handleSessionDisconnected(sessionId: string, profileId: string | null): void {
  const entry = useSessionsStore.getState().sessions[sessionId];
  const closed = userClosed.delete(sessionId);
  if (closed || !entry) {
    resumes.delete(sessionId);
    if (profileId) cancelReconnect(profileId);
    removeSession(sessionId);
    expandSidebarWhenIdle();
    return;
  }
  const pid = profileId ?? entry.snapshot.profileId;
  const profile = profileOf(pid);
  const record = resumeFromSession(entry, profile);
  const auto = !!profile && isLive(profile) && profile.options?.auto_reconnect !== false;
  writeLine(entry, `${YELLOW}${auto ? "— connection lost — waiting for the network —" : "— connection lost —"}`);
  useSessionsStore.getState().setConnectionState(sessionId, auto ? "reconnecting" : "offline");
  if (!auto) {
    if (profile && isLive(profile)) toast(`Disconnected from ${record.label}`);
    return;
  }
  startReconnectLoop(record);
}

// ---- reconnecting -------------------------------------------------------------------

/** The wait before attempt n (n ≥ 1): 2, 4, 8, 16, then 30 seconds. */
export const reconnectDelay = (attempt: number): number => Math.min(30_000, 1_000 * 2 ** Math.min(attempt, 5));

const isOnline = () => typeof navigator === "undefined" || navigator.onLine !== false;

function waitOnline(signal: AbortSignal): Promise<void> {
  if (isOnline() || signal.aborted) return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      window.removeEventListener("online", done);
      signal.removeEventListener("abort", done);
      resolve();
    };
    window.addEventListener("online", done);
    signal.addEventListener("abort", done);
  });
}

/** Waits `ms`, cut short when the network comes back or the loop is cancelled. */
function pause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      window.removeEventListener("online", done);
      signal.removeEventListener("abort", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    window.addEventListener("online", done);
    signal.addEventListener("abort", done);
  });
}

export function startReconnectLoop(record: SessionResumeState): void {
  const pid = record.profileId;
  if (loops.has(pid) || inConnect.has(pid)) {
    resumes.set(record.droppedSessionId, record);
    return;
  }
  const controller = new AbortController();
  loops.set(pid, controller);
  resumes.set(record.droppedSessionId, record);
  setReconnecting(record.droppedSessionId, true);
  toast(`Waiting to reconnect to ${record.label}…`, {
    description: "This terminal stays open. The shell resumes under the existing output.",
  });
  void runLoop(record, controller);
}

async function runLoop(record: SessionResumeState, controller: AbortController): Promise<void> {
  const { signal } = controller;
  const pid = record.profileId;
  const dropped = record.droppedSessionId;
  const finish = () => {
    if (loops.get(pid) === controller) loops.delete(pid);
    inConnect.delete(pid);
    resumes.delete(dropped);
    setReconnecting(dropped, false);
  };
  let attempt = 0;
  let interactive = true;
  while (!signal.aborted) {
    await waitOnline(signal);
    if (signal.aborted) break;
    if (!useSessionsStore.getState().sessions[dropped]) return finish();
    const profile = liveProfileOf(pid);
    if (!profile) {
      giveUpReconnect(dropped);
      return;
    }
    let id: string | null = null;
    let failure: unknown = undefined;
    inConnect.add(pid);
    try {
      id = await attemptConnect(profile, {
        interactive,
        fromReconnect: true,
        resume: resumes.get(dropped) ?? record,
        signal,
      });
    } catch (err) {
      failure = err ?? new Error("Connect failed");
    } finally {
      inConnect.delete(pid);
    }
    if (signal.aborted) {
      finish();
      if (id && !isSessionLive(id)) {
        userClosed.set(id, true);
        ssh.disconnect(id).catch(() => {});
      }
      return;
    }
    if (id) {
      toast.success(`Reconnected to ${record.label}`);
      finish();
      const next = sessionsOf(pid).find((e) => e.connectionState === "reconnecting" && resumes.has(e.id));
      if (next) startReconnectLoop(resumes.get(next.id) as SessionResumeState);
      return;
    }
    if (failure === undefined && interactive) {
      giveUpReconnect(dropped);
      return;
    }
    if (failure instanceof CancelledError) return finish();
    if (failure !== undefined && isAuthFailure(failure)) {
      if (interactive) {
        toast.error(`Could not reconnect to ${record.label}`, { description: errorMessage(failure) });
        useSessionsStore.getState().setConnectionState(dropped, "offline");
        cancelReconnect(pid);
        resumes.delete(dropped);
        return;
      }
      interactive = true;
    } else {
      interactive = false;
    }
    attempt += 1;
    const wait = reconnectDelay(attempt);
    setRetryAt(dropped, Date.now() + wait);
    await pause(wait, signal);
    setRetryAt(dropped, null);
  }
  finish();
}

export function cancelReconnect(profileId: string): void {
  const c = loops.get(profileId);
  c?.abort();
  loops.delete(profileId);
  inConnect.delete(profileId);
  for (const [dropped, r] of resumes) if (r.profileId === profileId) setReconnecting(dropped, false);
}

export function giveUpReconnect(droppedSessionId: string): void {
  const record = resumes.get(droppedSessionId);
  const entry = useSessionsStore.getState().sessions[droppedSessionId];
  const pid = record?.profileId ?? entry?.snapshot.profileId;
  if (pid) cancelReconnect(pid);
  resumes.delete(droppedSessionId);
  if (entry) {
    useSessionsStore.getState().setConnectionState(droppedSessionId, "offline");
    writeLine(entry, `${DIM}— stopped waiting —`);
  } else {
    expandSidebarWhenIdle();
  }
}

export function retryReconnect(droppedSessionId: string): void {
  const entry = useSessionsStore.getState().sessions[droppedSessionId];
  const record = resumes.get(droppedSessionId) ?? (entry ? resumeFromSession(entry) : undefined);
  if (!record) return;
  if (!liveProfileOf(record.profileId)) {
    giveUpReconnect(droppedSessionId);
    return;
  }
  if (inConnect.has(record.profileId)) return;
  cancelReconnect(record.profileId);
  useSessionsStore.getState().setConnectionState(droppedSessionId, "reconnecting");
  startReconnectLoop(record);
}

export const reconnectSession = retryReconnect;

export function reconnectingProfiles(): SessionResumeState[] {
  return useConnectionStore
    .getState()
    .reconnecting.map((id) => resumes.get(id))
    .filter((r): r is SessionResumeState => !!r);
}
