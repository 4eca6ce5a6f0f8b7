// A metrics sample as the core sends it in "metrics://update", for tests that fill the metrics store.

import type { MetricsSample } from "@/types/ipc";

const GiB = 1024 ** 3;

export const metricsSample = (over: Partial<MetricsSample> = {}): MetricsSample => ({
  timestamp: "2026-01-01T00:00:00+00:00",
  cpu: { usagePercent: 42.4, cores: 4, loadAverage: [0.5, 0.25, 0.125] },
  memory: { totalBytes: 8 * GiB, usedBytes: 2 * GiB, availableBytes: 6 * GiB, swapTotalBytes: 0, swapUsedBytes: 0 },
  disks: [{ filesystem: "/dev/sda1", mountPoint: "/", totalBytes: 100 * GiB, usedBytes: 25 * GiB }],
  network: { rxBytesPerSecond: 2048, txBytesPerSecond: 512, rxTotalBytes: 10 * GiB, txTotalBytes: GiB },
  gpus: [],
  uptimeSeconds: 5 * 86400 + 3 * 3600,
  processCount: 123,
  docker: null,
  ...over,
});

export { GiB };
