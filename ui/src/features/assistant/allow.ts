// What the user allowed the assistant for the rest of a session ("Always this session"), in memory
// only: an entry goes with its session, follows a reconnect onto the new id, and an erase clears all.

import { SessionMap } from "@/stores/sessionScope";
import { onSessionRekey, useSessionsStore } from "@/stores/sessions";

export type AllowKind = "exec" | "write" | "mutate";

const allowances = new SessionMap<Set<AllowKind>>("assistant allowances");

export function sessionAllows(sessionId: string, kind: AllowKind): boolean {
  if (!useSessionsStore.getState().sessions[sessionId]) {
    allowances.delete(sessionId);
    return false;
  }
  return allowances.get(sessionId)?.has(kind) ?? false;
}

export function allowForSession(sessionId: string, kind: AllowKind): void {
  const held = allowances.get(sessionId) ?? new Set<AllowKind>();
  held.add(kind);
  allowances.set(sessionId, held);
}

/** A dropped session resumed under a new id keeps what was allowed. */
export function moveSessionAllow(fromId: string, toId: string): void {
  const held = allowances.get(fromId);
  if (!held || fromId === toId) return;
  allowances.delete(fromId);
  const there = allowances.get(toId);
  allowances.set(toId, there ? new Set([...there, ...held]) : held);
}

/** Without an id: every session's allowances (the local data was erased). */
export function clearExecAllow(sessionId?: string): void {
  if (sessionId === undefined) allowances.clear();
  else allowances.delete(sessionId);
}

onSessionRekey(moveSessionAllow);
