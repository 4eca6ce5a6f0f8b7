// Throwaway OpenSSH servers for window tests and benchmarks: /usr/sbin/sshd -D -e on 127.0.0.1, on a
// free port (another one when something else took it first), under its own temporary folder with a
// freshly generated host key and its own config. The test users are testenv/users.json's, created
// by testenv/make-users as for the core tests. Every server is started and stopped by its pid;
// `stopAll` (registered on exit) catches the ones a failing test left behind.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { appendFileSync, chmodSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { freePort, listenOnPort } from "./ports.js";
import { tcpSockets } from "./procfs.js";

export { freePort };

// This file runs from e2e/out/lib; testenv/ is the repository's.
const TESTENV = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "testenv");

interface TestUser {
  name: string;
  shell: string;
  password: string;
}
const USERS = JSON.parse(readFileSync(join(TESTENV, "users.json"), "utf8")) as Record<"bash" | "dash", TestUser>;

/** The bash user, who signs in with a password. */
export const TEST_USER = USERS.bash.name;
export const TEST_PASSWORD = USERS.bash.password;
/** A second login (a plain POSIX shell), for a second server profile at the same address. */
export const OTHER_USER = USERS.dash.name;

export interface SshdOptions {
  /** Allow password sign-in (default true). */
  passwordAuth?: boolean;
  /** More sshd_config lines. */
  extra?: string;
}

export interface Key {
  path: string;
  publicLine: string;
}

const running = new Set<Sshd>();
let exitHook = false;

/** Creates the test users once per process (make-users is idempotent and locks against parallel runs). */
let usersMade = false;
export function ensureTestUser(): void {
  if (usersMade) return;
  execFileSync(join(TESTENV, "make-users"), [], { stdio: ["ignore", "ignore", "inherit"] });
  usersMade = true;
}

/** An ed25519 key pair without passphrase in `dir`. */
export function makeKey(dir: string, name: string): Key {
  const path = join(dir, name);
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path], { stdio: "ignore" });
  return { path, publicLine: readFileSync(`${path}.pub`, "utf8") };
}

/** The SHA256 fingerprint as ssh-keygen prints it. */
export function fingerprintOf(pubPath: string): string {
  return execFileSync("ssh-keygen", ["-lf", pubPath], { encoding: "utf8" }).split(/\s+/)[1] ?? "";
}

function childrenOf(parent: number): number[] {
  const out: number[] = [];
  for (const name of readdirSync("/proc")) {
    const pid = Number(name);
    if (!Number.isInteger(pid) || pid <= 0) continue;
    let stat: string;
    try {
      stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    } catch {
      continue;
    }
    const rest = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (Number(rest[1]) === parent) out.push(pid);
  }
  return out;
}

function kill(pid: number, signal: NodeJS.Signals): void {
  try {
    process.kill(pid, signal);
  } catch {
    // gone already
  }
}

export class Sshd {
  readonly dir: string;
  port = 0;
  private child: ChildProcess | null = null;
  private readonly hostKey: Key;

  private constructor(private readonly opts: SshdOptions) {
    this.dir = mkdtempSync("/tmp/kavrin-e2e-sshd-");
    chmodSync(this.dir, 0o755);
    mkdirSync(join(this.dir, "keys"), { mode: 0o755 });
    this.hostKey = makeKey(this.dir, "host_ed25519");
  }

  /** A running server on a free port. */
  static async start(opts: SshdOptions = {}): Promise<Sshd> {
    ensureTestUser();
    const s = new Sshd(opts);
    running.add(s);
    if (!exitHook) {
      exitHook = true;
      process.once("exit", stopAll);
      // The test runner ends a file that overran its time with a signal, which skips "exit".
      for (const sig of ["SIGTERM", "SIGINT"] as const) {
        process.once(sig, () => {
          stopAll();
          process.exit(128 + (sig === "SIGTERM" ? 15 : 2));
        });
      }
    }
    try {
      await s.listen();
    } catch (err) {
      s.dispose();
      throw err;
    }
    return s;
  }

  get pid(): number | undefined {
    return this.child?.pid;
  }

  get hostFingerprint(): string {
    return fingerprintOf(`${this.hostKey.path}.pub`);
  }

  get log(): string {
    const p = join(this.dir, "sshd.log");
    return existsSync(p) ? readFileSync(p, "utf8") : "";
  }

  /** Lets `key` sign in as `user`. */
  authorize(user: string, key: Key): void {
    const p = join(this.dir, "keys", user);
    appendFileSync(p, key.publicLine);
    chmodSync(p, 0o644);
  }

  /** Starts the server again on the port it had, waiting until it listens. */
  async restart(): Promise<void> {
    if (this.child) await this.stop();
    await this.listen(this.port);
  }

  /** Starts sshd on `port` (default: a free one, another when something else takes it first). */
  private async listen(port?: number): Promise<void> {
    const launch = (p: number) => {
      this.port = p;
      this.writeConfig();
      const from = this.log.length;
      const log = openSync(join(this.dir, "sshd.log"), "a");
      const child = spawn("/usr/sbin/sshd", ["-D", "-e", "-f", join(this.dir, "sshd_config")], {
        stdio: ["ignore", "ignore", log],
        detached: true,
      });
      closeSync(log);
      this.child = child; // for stopAll while we wait
      return { child, output: () => this.log.slice(from) };
    };
    try {
      const started = await listenOnPort({ what: "sshd", port, launch, bindFailed: (out) => out.includes("Address already in use") });
      this.port = started.port;
    } catch (err) {
      this.child = null; // stopped already
      throw err;
    }
  }

  /** The per-connection server processes (sshd forks one for every client connection). */
  connectionProcesses(): number[] {
    const pid = this.child?.pid;
    return pid ? childrenOf(pid) : [];
  }

  /** How many TCP connections to the server's port are established, as the kernel lists them. */
  establishedConnections(): number {
    return tcpSockets(["tcp"]).filter((t) => t.localPort === this.port && t.state === "ESTABLISHED").length;
  }

  /** Ends every client connection by killing the per-connection server processes; the listener stays. */
  killConnections(): void {
    this.signalConnections("SIGKILL");
  }

  /** Stops every client connection's server processes where they are (SIGSTOP): the connection stays open and says nothing. */
  freezeConnections(): void {
    this.signalConnections("SIGSTOP");
  }

  /** Lets frozen connections go on. */
  thawConnections(): void {
    this.signalConnections("SIGCONT");
  }

  private signalConnections(signal: NodeJS.Signals): void {
    const pid = this.child?.pid;
    if (!pid) return;
    for (const c of childrenOf(pid)) {
      for (const g of childrenOf(c)) kill(g, signal);
      kill(c, signal);
    }
  }

  /** Stops the listener and its connections; the folder stays for a restart. */
  async stop(): Promise<void> {
    const child = this.child;
    if (!child?.pid) return;
    // Connections first: sshd -D leaves its per-connection children running when the listener ends.
    this.killConnections();
    this.child = null;
    const gone = new Promise<void>((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once("exit", () => r())));
    kill(child.pid, "SIGTERM");
    const timer = setTimeout(() => kill(child.pid as number, "SIGKILL"), 3000);
    await gone;
    clearTimeout(timer);
  }

  /** Stops the server and removes its folder. */
  async close(): Promise<void> {
    await this.stop();
    this.dispose();
  }

  private dispose(): void {
    running.delete(this);
    rmSync(this.dir, { recursive: true, force: true });
  }

  /** Synchronous last resort for the exit hook. */
  killNow(): void {
    const pid = this.child?.pid;
    if (pid) {
      this.killConnections();
      kill(pid, "SIGKILL");
    }
    this.child = null;
    this.dispose();
  }

  private writeConfig(): void {
    const d = this.dir;
    const lines = [
      `Port ${this.port}`,
      "ListenAddress 127.0.0.1",
      `HostKey ${this.hostKey.path}`,
      `PidFile ${join(d, "sshd.pid")}`,
      "UsePAM yes",
      `PasswordAuthentication ${this.opts.passwordAuth === false ? "no" : "yes"}`,
      "KbdInteractiveAuthentication yes",
      "PubkeyAuthentication yes",
      `AuthorizedKeysFile ${join(d, "keys")}/%u`,
      "StrictModes no",
      "AllowTcpForwarding yes",
      "PermitRootLogin no",
      "UseDNS no",
      "LogLevel ERROR",
      "MaxStartups 200",
      "PrintMotd no",
      "Subsystem sftp internal-sftp",
      this.opts.extra ?? "",
    ];
    writeFileSync(join(d, "sshd_config"), lines.join("\n") + "\n");
  }
}

/** Kills every server still running (the process's exit hook). */
export function stopAll(): void {
  for (const s of [...running]) s.killNow();
}
