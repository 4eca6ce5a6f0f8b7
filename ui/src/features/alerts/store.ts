// Edits of the alert rules and their evaluation for each metrics sample. The
// breach runs and the last notifications live for the page's life only; a
// session that reconnects under the same id continues its runs.

import { toast } from "sonner";
import { useAlertsStore, type AlertRule } from "./persisted";
import type { MetricsSample } from "@/types/ipc";
import { SessionMap } from "@/stores/sessionScope";
import { sendOsNotification } from "./notify";
import { alertText, evaluateSample, nextMetric, type BreachStarts, type LastNotified } from "./rules";

export { useAlertsStore };

export function addRule(rule: Omit<AlertRule, "id">): AlertRule {
  const added = { ...rule, id: `rule-${crypto.randomUUID().slice(0, 8)}` };
  useAlertsStore.setState((s) => ({ rules: [...s.rules, added] }));
  return added;
}

/** The settings tab's "Add rule". */
export function addDefaultRule(): AlertRule {
  return addRule({
    enabled: true,
    metric: nextMetric(useAlertsStore.getState().rules),
    threshold: 90,
    forSeconds: 300,
    cooldownSeconds: 600,
  });
}

export function updateRule(id: string, changes: Partial<Omit<AlertRule, "id">>): void {
  useAlertsStore.setState((s) => ({ rules: s.rules.map((r) => (r.id === id ? { ...r, ...changes, id } : r)) }));
}

export function removeRule(id: string): void {
  useAlertsStore.setState((s) => ({ rules: s.rules.filter((r) => r.id !== id) }));
}

// A closed session's runs go with it; a reconnect under a new id starts its runs afresh.
const breachStarts = new SessionMap<Record<string, number>>("alert breach runs");
// Module-level: the cooldown is per rule across every server, not per session.
let lastNotified: LastNotified = {};
let clock: () => number = () => Date.now();

/** Called by the event bridge for every metrics sample, after the metrics store took it. */
export function evaluate(sessionId: string, sample: MetricsSample): void {
  const r = evaluateSample(useAlertsStore.getState().rules, sample, breachStarts.get(sessionId) ?? {}, lastNotified, clock());
  breachStarts.set(sessionId, r.breaches);
  lastNotified = r.lastNotified;
  for (const f of r.fired) {
    const { title, body } = alertText(f.rule, f.value);
    toast.warning(title, { description: body });
    void sendOsNotification(title, body).catch(() => {});
  }
}

export function alertRuntime(): { breachStarts: BreachStarts; lastNotified: LastNotified } {
  return { breachStarts: Object.fromEntries(breachStarts) as BreachStarts, lastNotified };
}

/** For tests: an empty runtime and a clock. */
export function resetAlertRuntimeForTests(now: () => number = () => Date.now()): void {
  breachStarts.clear();
  lastNotified = {};
  clock = now;
}
