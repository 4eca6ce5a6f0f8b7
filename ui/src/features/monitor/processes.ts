// The Monitor's process table talks to the server through these: the list, and the two actions,
// each sent with the server's sudo password so a process of another user can be reached.

import { processes } from "@/lib/ipc";
import { askConfirm } from "@/stores/prompts";
import { useHeldOrder } from "./heldOrder";
import { filterProcesses } from "./model";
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

/** SIGKILL gives the process no chance to clean up: ask first, naming the pid and the command. */
export function confirmKill(row: Pick<ProcessInfo, "pid" | "command">): Promise<boolean> {
  return askConfirm({
    title: `Kill process ${row.pid}?`,
    description: `SIGKILL ends ${row.command} at once, without letting it save or clean up.`,
    confirmLabel: "Kill",
    destructive: true,
  });
}

const pidOf = (p: ProcessInfo) => p.pid;

/**
 * The process rows a table draws for a filter, held in order under the pointer (`useHeldOrder`, by
 * pid; the filter applies to the held list), and the props of the table body that holds them.
 */
export function useHeldProcessRows(list: readonly ProcessInfo[] | undefined, filter: string) {
  const held = useHeldOrder(list ?? NO_PROCESSES, pidOf);
  const shown = new Set(filterProcesses(held.rows.map((h) => h.row), filter));
  return {
    rows: held.rows.filter((h) => shown.has(h.row)),
    bodyProps: { "data-held": held.held || undefined, onPointerEnter: held.onPointerEnter, onPointerLeave: held.onPointerLeave },
  };
}

const NO_PROCESSES: readonly ProcessInfo[] = [];
