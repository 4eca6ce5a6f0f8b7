// The open session tabs. Never persisted: a session lives as long as the page.

import { create } from "zustand";
import type { SessionSnapshot } from "@/types/ipc";

export type SessionView = "terminal" | "services" | "monitor";
export type SessionStatus = "online" | "offline" | "reconnecting";

export const LOCAL_PROFILE_ID = "local";

export interface TerminalTab {
  id: string;
  title: string;
  exited: boolean;
}

export interface SessionEntry {
  id: string;
  snapshot: SessionSnapshot;
  label: string;
  view: SessionView;
  status: SessionStatus;
  terminals: TerminalTab[];
  activeTerminalId: string | null;
}

interface SessionsState {
  order: string[];
  entries: Record<string, SessionEntry>;
  activeSessionId: string | null;
  add: (snapshot: SessionSnapshot, label: string) => void;
  remove: (sessionId: string) => void;
  setActive: (sessionId: string | null) => void;
  setView: (sessionId: string, view: SessionView) => void;
  setStatus: (sessionId: string, status: SessionStatus) => void;
  addTerminal: (sessionId: string, tab: TerminalTab) => void;
  removeTerminal: (sessionId: string, terminalId: string) => void;
  setActiveTerminal: (sessionId: string, terminalId: string | null) => void;
  markTerminalExited: (terminalId: string) => void;
}

const patch = (s: SessionsState, id: string, f: (e: SessionEntry) => SessionEntry) => {
  const e = s.entries[id];
  return e ? { entries: { ...s.entries, [id]: f(e) } } : s;
};

export const useSessionsStore = create<SessionsState>()((set) => ({
  order: [],
  entries: {},
  activeSessionId: null,
  add: (snapshot, label) =>
    set((s) => ({
      order: s.order.includes(snapshot.id) ? s.order : [...s.order, snapshot.id],
      entries: {
        ...s.entries,
        [snapshot.id]: {
          id: snapshot.id,
          snapshot,
          label,
          view: "terminal",
          status: "online",
          terminals: [],
          activeTerminalId: null,
        },
      },
      activeSessionId: snapshot.id,
    })),
  remove: (id) =>
    set((s) => {
      const { [id]: _gone, ...entries } = s.entries;
      void _gone;
      return {
        order: s.order.filter((x) => x !== id),
        entries,
        activeSessionId: s.activeSessionId === id ? null : s.activeSessionId,
      };
    }),
  setActive: (id) => set({ activeSessionId: id }),
  setView: (id, view) => set((s) => patch(s, id, (e) => ({ ...e, view }))),
  setStatus: (id, status) => set((s) => patch(s, id, (e) => ({ ...e, status }))),
  addTerminal: (id, tab) =>
    set((s) =>
      patch(s, id, (e) => ({
        ...e,
        terminals: e.terminals.some((t) => t.id === tab.id) ? e.terminals : [...e.terminals, tab],
        activeTerminalId: tab.id,
      })),
    ),
  removeTerminal: (id, terminalId) =>
    set((s) =>
      patch(s, id, (e) => {
        const terminals = e.terminals.filter((t) => t.id !== terminalId);
        const activeTerminalId =
          e.activeTerminalId === terminalId ? (terminals[terminals.length - 1]?.id ?? null) : e.activeTerminalId;
        return { ...e, terminals, activeTerminalId };
      }),
    ),
  setActiveTerminal: (id, terminalId) => set((s) => patch(s, id, (e) => ({ ...e, activeTerminalId: terminalId }))),
  markTerminalExited: (terminalId) =>
    set((s) => {
      for (const e of Object.values(s.entries)) {
        if (e.terminals.some((t) => t.id === terminalId)) {
          return patch(s, e.id, (x) => ({
            ...x,
            terminals: x.terminals.map((t) => (t.id === terminalId ? { ...t, exited: true } : t)),
          }));
        }
      }
      return s;
    }),
}));

export function isLocalSession(entry: SessionEntry | undefined | null): boolean {
  return entry?.snapshot.profileId === LOCAL_PROFILE_ID;
}
