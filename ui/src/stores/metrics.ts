import { create } from "zustand";
import type { MetricsSample } from "@/types/ipc";
import { registerSessionStore } from "./sessionScope";

export const METRICS_HISTORY = 60;

interface MetricsState {
  latest: Record<string, MetricsSample>;
  history: Record<string, MetricsSample[]>;
  errors: Record<string, string>;
  push: (sessionId: string, sample: MetricsSample) => void;
  setError: (sessionId: string, message: string) => void;
  clear: (sessionId: string) => void;
  rekey: (oldSessionId: string, newSessionId: string) => void;
}

const without = <T>(m: Record<string, T>, k: string) => {
  const { [k]: _drop, ...rest } = m;
  void _drop;
  return rest;
};

export const useMetricsStore = create<MetricsState>()((set) => ({
  latest: {},
  history: {},
  errors: {},
  push: (id, sample) =>
    set((s) => ({
      latest: { ...s.latest, [id]: sample },
      history: { ...s.history, [id]: [...(s.history[id] ?? []), sample].slice(-METRICS_HISTORY) },
      errors: without(s.errors, id),
    })),
  setError: (id, message) => set((s) => ({ errors: { ...s.errors, [id]: message } })),
  clear: (id) => set((s) => ({ latest: without(s.latest, id), history: without(s.history, id), errors: without(s.errors, id) })),
  rekey: (from, to) =>
    set((s) => {
      if (from === to) return s;
      const move = <T>(m: Record<string, T>) => {
        if (!(from in m)) return m;
        const rest = without(m, from);
        return { ...rest, [to]: m[from] };
      };
      return { latest: move(s.latest), history: move(s.history), errors: move(s.errors) };
    }),
}));

// A closed tab takes its samples with it; a tab kept across a reconnect under a new id keeps its
// charts going.
registerSessionStore({
  name: "metrics",
  has: (id) => {
    const s = useMetricsStore.getState();
    return id in s.latest || id in s.history || id in s.errors;
  },
  forget: (id) => useMetricsStore.getState().clear(id),
  rekey: (oldId, newId) => useMetricsStore.getState().rekey(oldId, newId),
});
