// The Monitor's process table talks to the server through these: the list, and the two actions,
// each sent with the server's sudo password so a process of another user can be reached.

import { processes } from "@/lib/ipc";
import type { ProcessInfo, ProcessSignal, ProcessSort } from "@/types/ipc";
import { ensureSudoPasswordForSession } from "@/features/services/sudoPassword";

export const PROCESS_LIMIT = 150;
export const PROCESS_REFRESH_MS = 3000;
export const RENICE_STEP = 5;

export const processesKey = (sessionId: string, sort: ProcessSort) => ["processes", sessionId, sort] as const;

export const listProcesses = (sessionId: string, sort: ProcessSort): Promise<ProcessInfo[]> => processes.list(sessionId, PROCESS_LIMIT, sort);

export async function reniceProcess(sessionId: string, pid: number): Promise<void> {
  const sudoPassword = await ensureSudoPasswordForSession(sessionId);
  await processes.renice(sessionId, pid, RENICE_STEP, sudoPassword);
}

export async function signalProcess(sessionId: string, pid: number, signal: ProcessSignal): Promise<void> {
  const sudoPassword = await ensureSudoPasswordForSession(sessionId);
  await processes.signal(sessionId, pid, signal, sudoPassword);
}
