// Alert rules over the metric samples of connected servers: a rule fires when
// its metric stays at or above the threshold for `forSeconds`, and then at
// most once per cooldown — per rule, across every server.

import type { AlertMetric, AlertRule } from "./persisted";
import type { MetricsSample } from "@/types/ipc";

/** Per session: rule id → when the current run of high values began (ms). */
export type BreachStarts = Record<string, Record<string, number>>;
/** Rule id → when it last notified (ms). */
export type LastNotified = Record<string, number>;

const percent = (used: number, total: number): number | null => (total > 0 ? (used / total) * 100 : null);

export function metricValue(metric: AlertMetric, sample: MetricsSample): number | null {
  switch (metric) {
    case "cpu":
      return typeof sample.cpu?.usagePercent === "number" ? sample.cpu.usagePercent : null;
    case "memory":
      return sample.memory ? percent(sample.memory.usedBytes, sample.memory.totalBytes) : null;
    case "disk": {
      const disks = sample.disks ?? [];
      const d = disks.find((x) => x.mountPoint === "/") ?? disks[0];
      return d ? percent(d.usedBytes, d.totalBytes) : null;
    }
  }
}

export interface Firing {
  rule: AlertRule;
  value: number;
}

export interface Evaluation {
  breaches: Record<string, number>;
  lastNotified: LastNotified;
  fired: Firing[];
}

/** One sample of one session against every rule, in order. */
export function evaluateSample(
  rules: AlertRule[],
  sample: MetricsSample,
  sessionBreaches: Record<string, number>,
  lastNotified: LastNotified,
  now: number,
): Evaluation {
  const breaches = { ...sessionBreaches };
  const notified = { ...lastNotified };
  const fired: Firing[] = [];
  for (const rule of rules) {
    if (!rule.enabled) continue;
    const value = metricValue(rule.metric, sample);
    if (value === null || Number.isNaN(value)) continue;
    if (value >= rule.threshold) {
      const start = breaches[rule.id] ?? now;
      breaches[rule.id] = start;
      const last = notified[rule.id];
      if (now - start >= rule.forSeconds * 1000 && (last === undefined || now - last >= rule.cooldownSeconds * 1000)) {
        notified[rule.id] = now;
        fired.push({ rule, value });
      }
    } else {
      delete breaches[rule.id];
    }
  }
  return { breaches, lastNotified: notified, fired };
}

const LABELS: Record<AlertMetric, string> = { cpu: "CPU", memory: "RAM", disk: "Disk" };

export const metricLabel = (m: AlertMetric): string => LABELS[m];

export function alertText(rule: AlertRule, value: number): { title: string; body: string } {
  const label = LABELS[rule.metric];
  return {
    title: `${label} alert`,
    body: `${label} at ${Math.round(value)}% (≥ ${rule.threshold}% for ${rule.forSeconds}s)`,
  };
}

export const FOR_PRESETS = [
  { label: "1m", seconds: 60 },
  { label: "5m", seconds: 300 },
  { label: "15m", seconds: 900 },
];
export const COOLDOWN_PRESETS = [
  { label: "5m", seconds: 300 },
  { label: "10m", seconds: 600 },
  { label: "30m", seconds: 1800 },
];

/** The preset nearest to a stored value; the earlier one on a tie. */
export function nearestPreset(seconds: number, presets: { seconds: number }[]): number {
  let best = presets[0].seconds;
  for (const p of presets) if (Math.abs(p.seconds - seconds) < Math.abs(best - seconds)) best = p.seconds;
  return best;
}

/** The metric a new rule watches: the first no rule watches yet, else disk. */
export function nextMetric(rules: AlertRule[]): AlertMetric {
  return (["cpu", "memory", "disk"] as AlertMetric[]).find((m) => !rules.some((r) => r.metric === m)) ?? "disk";
}
