// Starts WebKitWebDriver (in its own process group, so the app and its web processes go with it) and
// opens sessions on the Kavrin binary in --automation mode. e2e/run provides the display, the session
// bus and the temporary HOME and XDG folders.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { listenOnPort } from "./ports.js";
import { Session } from "./webdriver.js";

export const APP = process.env.KAVRIN_APP ?? "";
export const ARTIFACTS = process.env.KAVRIN_E2E_ARTIFACTS ?? join(process.cwd(), "out", "artifacts");

async function waitReady(base: string, deadline: number): Promise<void> {
  while (Date.now() < deadline) {
    try {
      const res = await fetch(base + "/status");
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("WebKitWebDriver did not start");
}

export class Driver {
  private constructor(
    private readonly child: ChildProcess,
    readonly base: string,
  ) {}

  /** `env` overrides variables for the driver and every app it starts (a test's own data folder). */
  static async start(env: Record<string, string> = {}): Promise<Driver> {
    if (!APP) throw new Error("KAVRIN_APP is not set (run the tests through e2e/run)");
    // The driver's messages (and those of the apps it starts) still reach the test's stderr; the
    // start-up's are kept to tell a port someone else took from other failures.
    const launch = (port: number) => {
      const child = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
        detached: true,
        stdio: ["ignore", "inherit", "pipe"],
        env: { ...process.env, ...env },
      });
      let output = "";
      child.stderr?.on("data", (chunk: Buffer) => {
        if (output.length < 65536) output += chunk.toString();
        process.stderr.write(chunk);
      });
      return { child, output: () => output };
    };
    const { child, port } = await listenOnPort({ what: "WebKitWebDriver", launch, bindFailed: (out) => out.includes("Unable to listen") });
    const base = `http://127.0.0.1:${port}`;
    const driver = new Driver(child, base);
    try {
      await waitReady(base, Date.now() + 20_000);
    } catch (err) {
      driver.stop();
      throw err;
    }
    return driver;
  }

  /** The driver's pid: the apps it starts run below it. */
  get pid(): number | undefined {
    return this.child.pid;
  }

  /** A session on a fresh Kavrin process; the window shows the embedded interface. */
  async session(extraArgs: string[] = [], binary: string = APP): Promise<Session> {
    const s = await Session.create(this.base, {
      "webkitgtk:browserOptions": { binary, args: ["--automation", ...extraArgs] },
    });
    return s;
  }

  /** Stops the driver and everything it started, by process group. */
  stop(): void {
    const pid = this.child.pid;
    if (pid === undefined) return;
    try {
      process.kill(-pid, "SIGTERM");
    } catch {
      // already gone
    }
    setTimeout(() => {
      try {
        process.kill(-pid, "SIGKILL");
      } catch {
        // gone
      }
    }, 3000).unref();
  }
}

export async function waitFor<T>(what: string, fn: () => Promise<T | undefined | null | false>, ms = 15_000): Promise<T> {
  const deadline = Date.now() + ms;
  let last: unknown;
  while (Date.now() < deadline) {
    try {
      const v = await fn();
      if (v) return v as T;
    } catch (err) {
      last = err;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ""}`);
}

export function artifactPath(name: string): string {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}
