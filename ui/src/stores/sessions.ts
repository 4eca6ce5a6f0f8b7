// The open session tabs. Never persisted: a session lives as long as the page.
// Every operation that names a session or terminal that is not here leaves
// the state unchanged. Removing a session, or re-keying it, disposes its
// session scope (stores/sessionScope), which every feature's per-session data
// is registered in.

import { create } from "zustand";
import type { SessionSnapshot } from "@/types/ipc";
import { disposeSessionScope, rekeySessionScope } from "./sessionScope";
import {
  layoutContains,
  leaf,
  removeFromLayout,
  replaceLeaf,
  splitAt,
  type SplitOrientation,
  type TerminalLayout,
} from "@/stores/layout";

export type SessionView = "terminal" | "services" | "monitor";
export type ConnectionState = "live" | "reconnecting" | "offline";

export const LOCAL_PROFILE_ID = "local";

export interface TerminalTab {
  id: string;
  title: string;
  exited: boolean;
}

export interface SessionEntry {
  /** Always `snapshot.id`: the entry's key. */
  id: string;
  snapshot: SessionSnapshot;
  label: string;
  connectionState: ConnectionState;
  view: SessionView;
  terminals: TerminalTab[];
  activeTerminalId: string | null;
  terminalLayout: TerminalLayout | null;
  recordingTerminalId: string | null;
}

interface SessionsState {
  sessions: Record<string, SessionEntry>;
  order: string[];
  activeSessionId: string | null;
  broadcastEnabled: boolean;
  broadcastTargets: string[];
  add: (snapshot: SessionSnapshot, label: string) => void;
  remove: (sessionId: string) => void;
  activate: (sessionId: string) => void;
  deactivate: () => void;
  setConnectionState: (sessionId: string, state: ConnectionState) => void;
  setView: (sessionId: string, view: SessionView) => void;
  setSnapshot: (sessionId: string, snapshot: SessionSnapshot) => void;
  rekey: (oldSessionId: string, snapshot: SessionSnapshot) => void;
  setBroadcastEnabled: (enabled: boolean) => void;
  toggleBroadcastTarget: (sessionId: string) => void;
  addTerminal: (sessionId: string, tab: TerminalTab) => void;
  removeTerminal: (sessionId: string, terminalId: string) => void;
  replaceTerminal: (sessionId: string, terminalId: string, replacement: TerminalTab) => void;
  markTerminalExited: (terminalId: string) => void;
  activateTerminal: (sessionId: string, terminalId: string) => void;
  renameTerminal: (sessionId: string, terminalId: string, title: string) => void;
  applySplit: (sessionId: string, existingId: string, newId: string, orientation: SplitOrientation) => void;
  setTerminalLayout: (sessionId: string, layout: TerminalLayout | null) => void;
  setRecordingTerminal: (sessionId: string, terminalId: string | null) => void;
}

type Patch = Partial<SessionEntry> | null;

/** Applies `f` to one entry; an unknown id, or `f` answering null, changes nothing. */
const patch = (s: SessionsState, id: string, f: (e: SessionEntry) => Patch): Partial<SessionsState> | SessionsState => {
  const e = s.sessions[id];
  const p = e ? f(e) : null;
  return e && p ? { sessions: { ...s.sessions, [id]: { ...e, ...p } } } : s;
};

const hasTerminal = (e: SessionEntry, terminalId: string) => e.terminals.some((t) => t.id === terminalId);

/**
 * The layout once `terminalId` is the active terminal: a split that does not show it gives way, so
 * the shell that takes the keys is always the one drawn.
 */
const showing = (layout: TerminalLayout | null, terminalId: string) => (layout && !layoutContains(layout, terminalId) ? null : layout);

const rekeyListeners = new Set<(oldId: string, newId: string) => void>();

/** Called when a kept tab moves onto a new session id (before the store changes). */
export function onSessionRekey(listener: (oldId: string, newId: string) => void): () => void {
  rekeyListeners.add(listener);
  return () => rekeyListeners.delete(listener);
}

export const useSessionsStore = create<SessionsState>()((set, get) => ({
  sessions: {},
  order: [],
  activeSessionId: null,
  broadcastEnabled: false,
  broadcastTargets: [],

  add: (snapshot, label) =>
    set((s) => ({
      order: s.order.includes(snapshot.id) ? s.order : [...s.order, snapshot.id],
      sessions: {
        ...s.sessions,
        [snapshot.id]: {
          id: snapshot.id,
          snapshot,
          label,
          connectionState: "live",
          view: "terminal",
          terminals: [],
          activeTerminalId: null,
          terminalLayout: null,
          recordingTerminalId: null,
        },
      },
      activeSessionId: snapshot.id,
    })),

  remove: (id) => {
    set((s) => {
      if (!s.sessions[id]) return s;
      const { [id]: _gone, ...sessions } = s.sessions;
      void _gone;
      const order = s.order.filter((x) => x !== id);
      return {
        sessions,
        order,
        broadcastTargets: s.broadcastTargets.filter((x) => x !== id),
        activeSessionId: s.activeSessionId === id ? (order[order.length - 1] ?? null) : s.activeSessionId,
      };
    });
    disposeSessionScope(id);
  },

  activate: (id) => set((s) => (s.sessions[id] ? { activeSessionId: id } : s)),
  deactivate: () => set({ activeSessionId: null }),
  setConnectionState: (id, connectionState) => set((s) => patch(s, id, () => ({ connectionState }))),
  setView: (id, view) => set((s) => patch(s, id, () => ({ view }))),
  setSnapshot: (id, snapshot) =>
    set((s) => patch(s, id, () => (snapshot.id === id ? { snapshot, connectionState: "live" } : null))),

  rekey: (oldId, snapshot) => {
    const newId = snapshot.id;
    if (!get().sessions[oldId]) return;
    if (newId === oldId) return get().setSnapshot(oldId, snapshot);
    for (const l of rekeyListeners) l(oldId, newId);
    rekeySessionScope(oldId, newId);
    set((s) => {
      const old = s.sessions[oldId];
      if (!old) return s;
      const { [oldId]: _gone, ...rest } = s.sessions;
      void _gone;
      const follow = (x: string) => (x === oldId ? newId : x);
      return {
        sessions: { ...rest, [newId]: { ...old, id: newId, snapshot, connectionState: "live" } },
        order: s.order.filter((x) => x !== newId).map(follow),
        activeSessionId: s.activeSessionId === oldId ? newId : s.activeSessionId,
        broadcastTargets: [...new Set(s.broadcastTargets.map(follow))],
      };
    });
  },

  setBroadcastEnabled: (broadcastEnabled) => set({ broadcastEnabled }),
  toggleBroadcastTarget: (id) =>
    set((s) => ({
      broadcastTargets: s.broadcastTargets.includes(id) ? s.broadcastTargets.filter((x) => x !== id) : [...s.broadcastTargets, id],
    })),

  addTerminal: (id, tab) =>
    set((s) =>
      patch(s, id, (e) => ({
        terminals: hasTerminal(e, tab.id) ? e.terminals : [...e.terminals, tab],
        activeTerminalId: tab.id,
        terminalLayout: showing(e.terminalLayout, tab.id),
      })),
    ),

  removeTerminal: (id, terminalId) =>
    set((s) =>
      patch(s, id, (e) => {
        if (!hasTerminal(e, terminalId)) return null;
        const terminals = e.terminals.filter((t) => t.id !== terminalId);
        return {
          terminals,
          terminalLayout: removeFromLayout(e.terminalLayout, terminalId),
          activeTerminalId: e.activeTerminalId === terminalId ? (terminals[terminals.length - 1]?.id ?? null) : e.activeTerminalId,
          recordingTerminalId: e.recordingTerminalId === terminalId ? null : e.recordingTerminalId,
        };
      }),
    ),

  replaceTerminal: (id, terminalId, replacement) =>
    set((s) =>
      patch(s, id, (e) => {
        if (!hasTerminal(e, terminalId)) return null;
        return {
          terminals: e.terminals.map((t) => (t.id === terminalId ? replacement : t)),
          terminalLayout: e.terminalLayout ? replaceLeaf(e.terminalLayout, terminalId, replacement.id) : null,
          activeTerminalId: e.activeTerminalId === terminalId ? replacement.id : e.activeTerminalId,
          recordingTerminalId: e.recordingTerminalId === terminalId ? null : e.recordingTerminalId,
        };
      }),
    ),

  markTerminalExited: (terminalId) =>
    set((s) => {
      const holder = Object.values(s.sessions).find((e) => hasTerminal(e, terminalId));
      if (!holder) return s;
      return patch(s, holder.id, (e) => ({
        terminals: e.terminals.map((t) => (t.id === terminalId ? { ...t, exited: true } : t)),
      }));
    }),

  activateTerminal: (id, terminalId) =>
    set((s) =>
      patch(s, id, (e) =>
        hasTerminal(e, terminalId)
          ? {
              activeTerminalId: terminalId,
              terminalLayout: showing(e.terminalLayout, terminalId),
            }
          : null,
      ),
    ),

  renameTerminal: (id, terminalId, title) =>
    set((s) =>
      patch(s, id, (e) =>
        hasTerminal(e, terminalId) ? { terminals: e.terminals.map((t) => (t.id === terminalId ? { ...t, title } : t)) } : null,
      ),
    ),

  applySplit: (id, existingId, newId, orientation) =>
    set((s) =>
      patch(s, id, (e) => {
        const base = e.terminalLayout && layoutContains(e.terminalLayout, existingId) ? e.terminalLayout : leaf(existingId);
        return { terminalLayout: splitAt(base, existingId, newId, orientation), activeTerminalId: newId };
      }),
    ),

  setTerminalLayout: (id, terminalLayout) => set((s) => patch(s, id, () => ({ terminalLayout }))),
  setRecordingTerminal: (id, recordingTerminalId) => set((s) => patch(s, id, () => ({ recordingTerminalId }))),
}));

export function isLocalSnapshot(snapshot: SessionSnapshot | undefined | null): boolean {
  return snapshot?.profileId === LOCAL_PROFILE_ID;
}

export function isLocalSession(entry: SessionEntry | undefined | null): boolean {
  return isLocalSnapshot(entry?.snapshot);
}
