// What the status bar and the history dialog draw from a session's samples, kept apart from the
// views so each rule can be tested on its own.

import { formatBitrate, formatBytes, formatPercent } from "@/lib/format";
import type { ConnectionState } from "@/stores/sessions";
import type { DiskMetrics, GpuMetrics, HistoryPoint, MetricsSample } from "@/types/ipc";

/** Which of the four faces the status bar shows, the first that applies. */
export type StatusBarFace =
  | { kind: "connection"; state: Exclude<ConnectionState, "live"> }
  | { kind: "failed"; error: string }
  | { kind: "collecting" }
  | { kind: "segments"; sample: MetricsSample };

export function statusBarFace(state: ConnectionState | undefined, error: string | undefined, latest: MetricsSample | undefined): StatusBarFace {
  const connection = state ?? "live";
  if (connection !== "live") return { kind: "connection", state: connection };
  if (!latest && error) return { kind: "failed", error };
  if (!latest) return { kind: "collecting" };
  return { kind: "segments", sample: latest };
}

export const RECONNECTING_TEXT = "Waiting for the network — this terminal stays open.";
export const DISCONNECTED_TEXT = "Disconnected. Reconnect to continue in this terminal.";
export const COLLECTING_TEXT = "Collecting telemetry…";
export const failedText = (error: string) => `Telemetry failed: ${error}`;

/** used ÷ total as a percentage; 0 when the total is 0 (nothing to divide by). */
export const usage = (used: number, total: number): number => (total > 0 ? (used / total) * 100 : 0);

/** A float from the core may be null (a value the server printed as not-a-number). */
export const num = (v: number | null | undefined): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export const wholePercent = (v: number | null | undefined): string => formatPercent(num(v));

const twoDecimals = (v: number | null | undefined): string => (typeof v === "number" && Number.isFinite(v) ? v.toFixed(2) : "—");

/** The three load averages with two decimals, "l1 / l5 / l15". */
export const loadText = (sample: MetricsSample): string => sample.cpu.loadAverage.map(twoDecimals).join(" / ");

/** The disk the bar shows: the one mounted at "/", else the first; null without disks. */
export function barDisk(disks: DiskMetrics[]): DiskMetrics | null {
  return disks.find((d) => d.mountPoint === "/") ?? disks[0] ?? null;
}

export const usedOfTotal = (used: number, total: number): string => `${formatBytes(used)} / ${formatBytes(total)}`;

export const cpuTooltip = (s: MetricsSample): string => `Load average ${loadText(s)} · ${s.processCount} processes`;

export function ramTooltip(s: MetricsSample): string {
  const m = s.memory;
  const base = `${formatBytes(m.usedBytes)} of ${formatBytes(m.totalBytes)} used`;
  return m.swapTotalBytes > 0 ? `${base} · swap ${usedOfTotal(m.swapUsedBytes, m.swapTotalBytes)}` : base;
}

export const diskTooltip = (disks: DiskMetrics[]): string =>
  disks.map((d) => `${d.mountPoint} — ${usedOfTotal(d.usedBytes, d.totalBytes)}`).join("\n");

export const netTooltip = (s: MetricsSample): string =>
  `Total ↓ ${formatBytes(s.network.rxTotalBytes)} · ↑ ${formatBytes(s.network.txTotalBytes)}`;

export const gpuValue = (g: GpuMetrics): string => `${wholePercent(g.utilizationPercent)} · ${formatBytes(g.memoryUsedBytes)}`;

export const gpuTooltip = (g: GpuMetrics): string =>
  g.temperatureCelsius === null || !Number.isFinite(g.temperatureCelsius) ? g.name : `${g.name} · ${g.temperatureCelsius}°C`;

export function dockerTooltip(s: MetricsSample): string | null {
  const d = s.docker;
  return d ? `${d.running} running · ${d.total} containers · ${d.images} images` : null;
}

export const rateText = (bytesPerSecond: number): string => formatBitrate(bytesPerSecond);

// ---- the history dialog ---------------------------------------------------------------------

export const HISTORY_WINDOWS = [
  { hours: 6, label: "6 hours" },
  { hours: 24, label: "24 hours" },
  { hours: 72, label: "3 days" },
  { hours: 168, label: "7 days" },
] as const;
export const HISTORY_DEFAULT_HOURS = 24;
export const HISTORY_LIMIT = 720;

export interface HistoryChart {
  label: string;
  values: number[];
  detail: string;
}

/** The dialog's three rows (CPU, RAM, Disk), each on the scale 0 … 100, detailed from the last row. */
export function historyCharts(rows: HistoryPoint[]): HistoryChart[] {
  const last = rows[rows.length - 1];
  return [
    { label: "CPU", values: rows.map((r) => num(r.cpuPercent)), detail: last ? wholePercent(last.cpuPercent) : "—" },
    {
      label: "RAM",
      values: rows.map((r) => usage(r.memoryUsedBytes, r.memoryTotalBytes)),
      detail: last ? usedOfTotal(last.memoryUsedBytes, last.memoryTotalBytes) : "—",
    },
    {
      label: "Disk",
      values: rows.map((r) => usage(r.diskUsedBytes, r.diskTotalBytes)),
      detail: last ? usedOfTotal(last.diskUsedBytes, last.diskTotalBytes) : "—",
    },
  ];
}
