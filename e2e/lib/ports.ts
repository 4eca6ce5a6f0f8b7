// Servers that bind a port we chose for them (sshd, WebKitWebDriver): the port is free when we pick
// it, but another process may bind it before the server does. `listenOnPort` retries on a fresh
// port when the server could not bind, and counts a server as started only once every socket
// listening on the port is one of its own descriptors. The kernel says so directly: /proc/net/tcp
// names each listening socket's inode and /proc/<pid>/fd links to "socket:[inode]". That needs
// nothing from the server (a pid file says only that it started; a banner does not say whose it is).
import type { ChildProcess } from "node:child_process";
import { createServer } from "node:net";
import { socketInodes, tcpSockets } from "./procfs.js";

/** A port nothing listens on right now (the kernel picks it). */
export function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const addr = srv.address();
      const port = typeof addr === "object" && addr ? addr.port : 0;
      srv.close(() => resolve(port));
    });
  });
}

/** The inodes of the IPv4 TCP sockets listening on `port`, on any address. */
export function listeningInodes(port: number): string[] {
  return tcpSockets(["tcp"])
    .filter((t) => t.localPort === port && t.state === "LISTEN")
    .map((t) => t.inode);
}

export interface Launched {
  child: ChildProcess;
  /** What the server wrote so far in this attempt (for the bind test and the failure message). */
  output(): string;
}

export interface ListenOptions {
  /** Names the server in the failure message. */
  what: string;
  /** Starts the server on `port`. */
  launch(port: number): Launched;
  /** Whether the output says the server could not bind its port (then a fresh port is tried). */
  bindFailed(output: string): boolean;
  /** A fixed port (a restart in place): tried again after a pause instead of a fresh one. */
  port?: number;
  attempts?: number;
  timeoutMs?: number;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const exited = (c: ChildProcess) => c.exitCode !== null || c.signalCode !== null;

function killAndWait(child: ChildProcess): Promise<void> {
  if (exited(child)) return Promise.resolve();
  const gone = new Promise<void>((r) => child.once("exit", () => r()));
  try {
    child.kill("SIGKILL");
  } catch {
    // gone already
  }
  return gone;
}

/** Starts a server that binds a port itself; answers it once it listens there, with the port. */
export async function listenOnPort(opts: ListenOptions): Promise<{ child: ChildProcess; port: number }> {
  const attempts = opts.attempts ?? 5;
  const timeoutMs = opts.timeoutMs ?? 20_000;
  const report: string[] = [];
  for (let attempt = 1; attempt <= attempts; attempt++) {
    if (attempt > 1 && opts.port !== undefined) await sleep(250);
    const port = opts.port ?? (await freePort());
    const run = opts.launch(port);
    const { child } = run;
    const deadline = Date.now() + timeoutMs;
    let outcome: "ours" | "taken" | "exited" | "timed out" = "timed out";
    while (Date.now() < deadline) {
      const inodes = listeningInodes(port);
      if (inodes.length > 0) {
        outcome = inodes.every((inode) => socketInodes(child.pid ?? 0).has(inode)) ? "ours" : "taken";
        break;
      }
      if (exited(child)) {
        outcome = "exited";
        break;
      }
      await sleep(20);
    }
    if (outcome === "ours") return { child, port };
    await killAndWait(child);
    const output = run.output();
    const what = outcome === "taken" ? "another process listens there" : outcome === "exited" ? `${opts.what} exited` : `not listening after ${timeoutMs / 1000} s`;
    report.push(`attempt ${attempt} on port ${port}: ${what}\n${output}`);
    if (outcome === "timed out" || (outcome === "exited" && !opts.bindFailed(output))) break;
  }
  throw new Error(`${opts.what} did not start:\n${report.join("\n")}`);
}
