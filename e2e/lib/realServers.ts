// The machine's real nginx, PostgreSQL cluster 15/main and a Redis on its default port, for window
// tests: the same guards as the core's suites (core/tests/services/web_support.hpp `NginxHost`,
// testenv/data_stores.hpp `PgCluster` and `RedisServer`). Each holds its server's resource lock
// while it lives (the names ctest and the C++ helpers use), starts the server only when none runs
// and stops only what it started; nginx entries carry the kvtest- prefix and are swept on start and
// on close, also those a crashed run left.
import { execFileSync, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createConnection } from "node:net";
import { join } from "node:path";
import { resourceLock } from "./locks.js";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function until(what: string, ready: () => boolean | Promise<boolean>, ms: number): Promise<void> {
  const end = Date.now() + ms;
  while (!(await ready())) {
    if (Date.now() > end) throw new Error(`${what} within ${ms / 1000} s`);
    await sleep(50);
  }
}

const alive = (pid: number) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

/** Runs a program; its exit status and what it printed (standard output and error). */
function run(cmd: string, args: string[], input?: string): { status: number; out: string } {
  const r = spawnSync(cmd, args, { input, encoding: "utf8" });
  return { status: r.status ?? -1, out: `${r.stdout ?? ""}${r.stderr ?? ""}` };
}

const NGINX_DIRS = ["/etc/nginx", "/etc/nginx/sites-available", "/etc/nginx/sites-enabled", "/etc/nginx/conf.d"];

export class NginxHost {
  /** Names this run's entries: kvtest-<pid>-. */
  readonly prefix = `kvtest-${process.pid}-`;
  private started = 0;
  private constructor(private readonly release: () => Promise<void>) {}

  static async start(): Promise<NginxHost> {
    const host = new NginxHost(await resourceLock("nginx-tests"));
    try {
      NginxHost.sweep();
      if (NginxHost.runningPid() === 0) {
        // Not captured: the daemon would hold the pipe open.
        const r = spawnSync("nginx", [], { stdio: "ignore" });
        if (r.status !== 0) throw new Error("nginx did not start (is port 80 free?)");
        host.started = NginxHost.runningPid();
      }
      return host;
    } catch (err) {
      await host.release();
      throw err;
    }
  }

  /** A site name that is also a domain. */
  site(label: string): string {
    return `${this.prefix}${label}.example`;
  }

  /** What the real systemctl would do for "reload nginx" (the fake one only logs it). */
  static reload(): void {
    spawnSync("nginx", ["-s", "reload"], { stdio: "ignore" });
  }

  static runningPid(): number {
    const text = existsSync("/run/nginx.pid") ? readFileSync("/run/nginx.pid", "utf8") : "";
    const pid = Number.parseInt(text, 10);
    return pid > 0 && alive(pid) ? pid : 0;
  }

  /** The body nginx on 127.0.0.1:80 answers for `host`, or "" when the request fails. */
  static get(host: string, path = "/"): string {
    const r = run("curl", ["-s", "--max-time", "5", "-H", `Host: ${host}`, `http://127.0.0.1${path}`]);
    return r.status === 0 ? r.out : "";
  }

  /** Waits until `host` answers `want` (the workers take a moment after a reload). */
  static async serves(host: string, want: string, ms = 10_000): Promise<void> {
    let last = "";
    await until(`${host} answering ${JSON.stringify(want)}`, () => (last = NginxHost.get(host)) === want, ms).catch((err: Error) => {
      throw new Error(`${err.message}; it answered ${JSON.stringify(last.slice(0, 200))}`);
    });
  }

  async close(): Promise<void> {
    try {
      NginxHost.sweep();
      if (this.started > 0) {
        process.kill(this.started, "SIGQUIT");
        await until("nginx to stop", () => !alive(this.started), 10_000).catch(() => {});
      } else {
        NginxHost.reload(); // the daemon that was already running drops what the test loaded
      }
    } finally {
      await this.release();
    }
  }

  // Everything a test may have left, this run's or a crashed one's: the lock makes them ours.
  private static sweep(): void {
    for (const dir of NGINX_DIRS) {
      if (!existsSync(dir)) continue;
      for (const name of readdirSync(dir)) if (name.startsWith("kvtest-")) rmSync(join(dir, name), { recursive: true, force: true });
    }
  }
}

export class PgCluster {
  private started = false;
  private constructor(private readonly release: () => Promise<void>) {}

  static async start(): Promise<PgCluster> {
    const pg = new PgCluster(await resourceLock("postgres-cluster-15-main"));
    try {
      if (!PgCluster.running()) {
        const r = run("pg_ctlcluster", ["15", "main", "start"]);
        if (r.status !== 0) throw new Error(`pg_ctlcluster 15 main start failed: ${r.out}`);
        pg.started = true;
        await until("PostgreSQL to answer after its start", () => run("runuser", ["-u", "postgres", "--", "psql", "-X", "-At", "-c", "SELECT 1"]).status === 0, 60_000);
      }
      return pg;
    } catch (err) {
      await pg.release();
      throw err;
    }
  }

  static running(): boolean {
    return run("pg_ctlcluster", ["15", "main", "status"]).status === 0;
  }

  /** A psql script as postgres in `database`: its tuples-only, unaligned output; throws with psql's words. */
  static sql(script: string, database = "postgres"): string {
    const r = run("runuser", ["-u", "postgres", "--", "psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", database], script);
    if (r.status !== 0) throw new Error(`psql: ${r.out}`);
    return r.out;
  }

  async close(): Promise<void> {
    try {
      if (this.started) run("pg_ctlcluster", ["15", "main", "stop", "-m", "fast"]);
    } finally {
      await this.release();
    }
  }
}

function portOpen(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const c = createConnection({ host: "127.0.0.1", port });
    c.once("connect", () => {
      c.destroy();
      resolve(true);
    });
    c.once("error", () => resolve(false));
  });
}

export class RedisServer {
  static readonly PORT = 6379;
  private readonly dir = mkdtempSync("/tmp/kavrin-e2e-redis-");
  private constructor(private readonly release: () => Promise<void>) {}

  static async start(): Promise<RedisServer> {
    const redis = new RedisServer(await resourceLock("redis-default-port"));
    try {
      if (await portOpen(RedisServer.PORT)) throw new Error("another server listens on Redis's port 6379");
      chmodSync(redis.dir, 0o700);
      const r = run("redis-server", [
        "--port", String(RedisServer.PORT), "--bind", "127.0.0.1", "--daemonize", "yes",
        "--pidfile", redis.pidFile, "--dir", redis.dir, "--logfile", join(redis.dir, "redis.log"),
        "--save", "", "--appendonly", "no", "--databases", "16",
      ]);
      if (r.status !== 0) throw new Error(`redis-server failed: ${r.out}`);
      await until("Redis to answer", () => redis.pid() > 0 && RedisServer.cli(["PING"]) === "PONG\n", 20_000);
      return redis;
    } catch (err) {
      await redis.stop();
      await redis.release();
      throw err;
    }
  }

  /** redis-cli with these arguments (and standard input): its standard output. */
  static cli(args: string[], input?: string): string {
    return execFileSync("redis-cli", args, { input, encoding: "utf8" });
  }

  private get pidFile(): string {
    return join(this.dir, "redis.pid");
  }

  private pid(): number {
    return existsSync(this.pidFile) ? Number.parseInt(readFileSync(this.pidFile, "utf8"), 10) || -1 : -1;
  }

  /** Ends the server by the pid its file names and waits until it is gone. */
  private async stop(): Promise<void> {
    const pid = this.pid();
    if (pid > 0) {
      process.kill(pid, "SIGTERM");
      await until("Redis to stop", () => !alive(pid), 20_000).catch(() => {});
    }
    rmSync(this.dir, { recursive: true, force: true });
  }

  async close(): Promise<void> {
    try {
      await this.stop();
    } finally {
      await this.release();
    }
  }
}
