// The Monitor view's rules: what each gauge card shows from the session's samples, and which
// process rows the filter keeps.

import { formatUptime } from "@/lib/format";
import type { MetricsSample, ProcessInfo } from "@/types/ipc";
import { loadText, num, rateText, usage, usedOfTotal, wholePercent } from "@/features/metrics/model";

export const WAITING_TEXT = "Waiting for samples…";
export const NO_DISKS_TEXT = "No disks reported";

export interface Gauge {
  /** One text, or the two halves drawn side by side (the network's ↓ and ↑). */
  detail: string | [string, string];
  sub: string;
  series: number[];
  percent: number;
}

const coresText = (n: number) => (n === 1 ? "1 core" : `${n} cores`);

export function cpuGauge(latest: MetricsSample | undefined, history: MetricsSample[]): Gauge {
  const series = history.map((s) => num(s.cpu.usagePercent));
  if (!latest) return { detail: "—", sub: WAITING_TEXT, series, percent: 0 };
  const parts = latest.cpu.cores > 0 ? [coresText(latest.cpu.cores)] : [];
  parts.push(`load ${loadText(latest)}`);
  return { detail: wholePercent(latest.cpu.usagePercent), sub: parts.join(" · "), series, percent: num(latest.cpu.usagePercent) };
}

const memoryUse = (s: MetricsSample) => usage(s.memory.usedBytes, s.memory.totalBytes);

export function memoryGauge(latest: MetricsSample | undefined, history: MetricsSample[]): Gauge {
  const series = history.map(memoryUse);
  if (!latest) return { detail: "—", sub: WAITING_TEXT, series, percent: 0 };
  const percent = memoryUse(latest);
  return { detail: usedOfTotal(latest.memory.usedBytes, latest.memory.totalBytes), sub: wholePercent(percent), series, percent };
}

// The card follows the first disk the server reports, whatever its mount point (the status bar
// prefers "/").
const firstDiskUse = (s: MetricsSample) => {
  const d = s.disks[0];
  return d ? usage(d.usedBytes, d.totalBytes) : 0;
};

export function diskGauge(latest: MetricsSample | undefined, history: MetricsSample[]): Gauge {
  const series = history.map(firstDiskUse);
  const disk = latest?.disks[0];
  if (!latest || !disk) return { detail: "—", sub: NO_DISKS_TEXT, series, percent: 0 };
  const percent = firstDiskUse(latest);
  return { detail: usedOfTotal(disk.usedBytes, disk.totalBytes), sub: `${disk.mountPoint} · ${wholePercent(percent)}`, series, percent };
}

export function networkGauge(latest: MetricsSample | undefined, history: MetricsSample[]): Gauge {
  const series = history.map((s) => s.network.rxBytesPerSecond + s.network.txBytesPerSecond);
  if (!latest) return { detail: "—", sub: WAITING_TEXT, series, percent: 0 };
  return {
    detail: [`↓ ${rateText(latest.network.rxBytesPerSecond)}`, `↑ ${rateText(latest.network.txBytesPerSecond)}`],
    sub: `${latest.processCount} processes · up ${formatUptime(latest.uptimeSeconds)}`,
    series,
    percent: 0,
  };
}

/** Rows whose command or user holds the trimmed, lower-cased filter, or whose pid's digits do. */
export function filterProcesses(rows: ProcessInfo[], filter: string): ProcessInfo[] {
  const needle = filter.trim().toLowerCase();
  if (!needle) return rows;
  return rows.filter((r) => r.command.toLowerCase().includes(needle) || r.user.toLowerCase().includes(needle) || String(r.pid).includes(needle));
}

export const oneDecimal = (v: number): string => (Number.isFinite(v) ? v.toFixed(1) : "—");
