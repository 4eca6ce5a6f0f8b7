// What an idle window costs, read from outside and inside: each process's CPU time from /proc (the
// app, whose process is the core and the window's own side, and WebKit's web process below it), and
// the animation frames the page asks for, counted with the place in the code that asked.
import { readFileSync } from "node:fs";
import { APP } from "./harness.js";
import { descendants, processesOf } from "./procfs.js";
import type { Session } from "./webdriver.js";

const TICKS_PER_SECOND = 100; // USER_HZ on Linux

/** utime + stime of a process, in clock ticks; 0 once it is gone. */
export function cpuTicks(pid: number): number {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return Number(fields[11]) + Number(fields[12]);
  } catch {
    return 0;
  }
}

export interface WindowProcesses {
  [name: string]: number;
  /** The kavrin process: the core and the window's native side. */
  core: number;
  /** WebKit's web process, where the page runs and draws. */
  web: number;
}

/** The processes of the window a driver started. */
export function windowProcesses(driverPid: number): WindowProcesses {
  const [core] = processesOf(driverPid, APP);
  const [web] = descendants(driverPid, "WebKitWebProces");
  if (!core || !web) throw new Error(`the window's processes: core ${core}, web ${web}`);
  return { core, web };
}

/** The share of one core each process used over `ms`, in per cent. */
export async function cpuOver(pids: Record<string, number>, ms: number): Promise<Record<string, number>> {
  const before = Object.fromEntries(Object.entries(pids).map(([k, pid]) => [k, cpuTicks(pid)]));
  const t0 = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, ms));
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  return Object.fromEntries(
    Object.entries(pids).map(([k, pid]) => [k, ((cpuTicks(pid) - before[k]!) / TICKS_PER_SECOND / seconds) * 100]),
  );
}

/**
 * Counts from now on the animation frames the page requests, by the code that asked (the first
 * frame of its stack below the request). Every rAF loop asks again each frame, so one left running
 * shows up within a frame or two of this starting.
 */
export async function countFrames(s: Session): Promise<void> {
  await s.execute(`
    if (!window.__kvFrames) {
      const original = window.requestAnimationFrame.bind(window);
      const counter = (window.__kvFrames = { total: 0, by: {} });
      window.requestAnimationFrame = (cb) => {
        counter.total++;
        const where = (new Error().stack || "").split("\\n").filter(Boolean)[1] || "?";
        counter.by[where] = (counter.by[where] || 0) + 1;
        return original(cb);
      };
    }
    window.__kvFrames.total = 0;
    window.__kvFrames.by = {};`);
}

/** The frames requested since `countFrames`, and the places that asked most. */
export async function framesRequested(s: Session): Promise<{ total: number; by: [string, number][] }> {
  const c = await s.execute<{ total: number; by: Record<string, number> }>("return window.__kvFrames;");
  return { total: c.total, by: Object.entries(c.by).sort((a, b) => b[1] - a[1]).slice(0, 8) };
}
