// A transfer job record as the core sends it, for tests that fill the transfers mirror.

import type { TransferJob } from "@/types/ipc";

export const transferJob = (over: Partial<TransferJob> = {}): TransferJob => ({
  id: "j1",
  sessionId: "s1",
  profileId: null,
  host: null,
  username: null,
  kind: "upload",
  label: "site",
  source: "/tmp/site",
  destination: "/srv/site",
  status: "running",
  filesTotal: 1,
  filesDone: 0,
  skipped: 0,
  bytesTotal: 10,
  bytesDone: 0,
  bytesPerSecond: 0,
  currentPath: null,
  error: null,
  queuedAt: "2026-01-01T00:00:00+00:00",
  finishedAt: null,
  ...over,
});
