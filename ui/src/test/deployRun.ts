// A deploy run as the core reports it, for tests that put runs in the mirror.

import type { DeployRun } from "@/types/ipc";

export function deployRun(over: Partial<DeployRun> = {}): DeployRun {
  return {
    id: "r1",
    sessionId: "s1",
    label: "site",
    localPath: "/home/me/site",
    remotePath: "/srv/site",
    targetPath: "/srv/site",
    release: null,
    status: "uploading",
    filesTotal: 0,
    filesDone: 0,
    bytesTotal: 0,
    bytesDone: 0,
    bytesPerSecond: 0,
    added: 0,
    changed: 0,
    removed: 0,
    unchanged: 0,
    skipped: 0,
    hashed: true,
    currentPath: null,
    log: [],
    hookTerminalId: null,
    targetId: null,
    setupRan: false,
    failedStep: null,
    error: null,
    startedAt: "2026-12-18T10:00:00.000Z",
    finishedAt: null,
    ...over,
  };
}
