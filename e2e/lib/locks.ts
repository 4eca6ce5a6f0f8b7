// The machine-wide servers (the system nginx, PostgreSQL's cluster 15/main, Redis on its default
// port) are held by one test process at a time: window test files run concurrently (e2e/run), and
// ctest's suites and other checkouts use the same servers. The lock is the one the C++ helpers take
// (testenv/resource_lock.hpp): an exclusive flock on /tmp/kavrin-<name>.lock, whose names are also
// ctest's RESOURCE_LOCK names. Node has no flock of its own, so util-linux's flock holds it in a
// child that lives until the release (or until this process dies, which drops the lock with it).
import { spawn } from "node:child_process";

export type ResourceName = "nginx-tests" | "postgres-cluster-15-main" | "redis-default-port" | "git-tests";

/** Waits for the lock; answers its release. */
export function resourceLock(name: ResourceName, timeoutMs = 600_000): Promise<() => Promise<void>> {
  const path = `/tmp/kavrin-${name}.lock`;
  // `flock` prints once it holds the lock, then waits on its standard input: closing it releases.
  const child = spawn("flock", ["--exclusive", "--timeout", String(Math.ceil(timeoutMs / 1000)), path, "sh", "-c", "chmod 666 \"$0\" 2>/dev/null; echo held; exec cat >/dev/null", path], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const exited = new Promise<void>((resolve) => child.once("exit", () => resolve()));
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout?.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      if (out.includes("held\n")) {
        resolve(async () => {
          child.stdin?.end();
          await exited;
        });
      }
    });
    child.once("error", reject);
    child.once("exit", (code) => {
      if (!out.includes("held\n")) reject(new Error(`${path}: not locked within ${timeoutMs / 1000} s (flock exited ${code})`));
    });
  });
}

/** Runs `body` while holding the lock. */
export async function withResourceLock<T>(name: ResourceName, body: () => Promise<T>): Promise<T> {
  const release = await resourceLock(name);
  try {
    return await body();
  } finally {
    await release();
  }
}
