// Live metrics in the real window, against a loopback OpenSSH server started here, which samples
// this very host (its /proc, df and ps): the status bar under the session fills with the host's
// figures; the Monitor view lists the host's processes and its SIGTERM ends a sleep of the test
// user; a df that hangs makes the bar say so, and Retry brings it back once df answers again; the
// history dialog charts rows put into the window's metrics.db before the program started.
//
// The tests that need the core's sampler ask it first and are skipped, saying why, while the core
// answers "metrics_start is not available in this build.".
import assert from "node:assert/strict";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { drawn, screenshotRoot } from "../lib/drawn.js";
import { connectLoopback } from "../lib/files.js";
import { APP, waitFor } from "../lib/harness.js";
import { processesOf } from "../lib/procfs.js";
import { Sshd, TEST_PASSWORD, TEST_USER } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { addServer, byTestId, connectRow, openSessionState, openWindow, trustHostKey, type Window } from "../lib/ui.js";

// ---- what the interface prints, written again here so the checks do not trust its own code ----

const UNITS = ["B", "KB", "MB", "GB", "TB", "PB"];
function bytes(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return "0 B";
  let unit = 0;
  let scale = 1;
  while (unit < UNITS.length - 1 && n >= scale * 1024) {
    scale *= 1024;
    unit++;
  }
  return `${(n / scale).toFixed(unit === 0 ? 0 : 1)} ${UNITS[unit]}`;
}
function uptime(seconds: number): string {
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  return d > 0 ? `${d}d ${h}h` : h > 0 ? `${h}h ${m}m` : `${m}m`;
}

// ---- the host as the server sees it ----

const memTotalBytes = () => Number(/MemTotal:\s+(\d+)/.exec(readFileSync("/proc/meminfo", "utf8"))![1]) * 1024;
const rootDiskBytes = () => Number(execFileSync("df", ["-P", "-B1", "/"], { encoding: "utf8" }).trim().split("\n")[1]!.split(/\s+/)[1]);
const hostUptime = () => Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]);

// ---- the window ----

const PROBE = `try { await window.__KAVRIN__.invoke(arguments[0], arguments[1]); return ""; } catch (e) { return String((e && e.message) || e); }`;

/** Whether the core has a body for the command (asked with a session that does not exist). */
async function coreAnswers(s: Session, cmd: string, args: Record<string, unknown>): Promise<boolean> {
  const message = await s.evaluate<string>(PROBE, cmd, { sessionId: "no-such-session", ...args });
  return !message.includes("is not available in this build");
}
const samplerAnswers = async (s: Session) =>
  (await coreAnswers(s, "metrics_start", { sudoPassword: null })) && (await coreAnswers(s, "metrics_history", { hours: null, limit: null }));
const NO_SAMPLER = "the core's sampler is not in this build (metrics_start is not available)";

interface Bar {
  state: string;
  text: string;
  segments: Record<string, string>;
}
/** The status bar of the workspace shown now, as drawn. */
const statusBar = (s: Session) =>
  s.execute<Bar | null>(
    `const b = document.querySelector('[data-testid="workspace"] [data-testid="metrics-status"]');
     if (!b) return null;
     const segments = {};
     for (const e of b.querySelectorAll('[data-testid^="metrics-seg-"]')) segments[e.dataset.testid.slice(12)] = e.innerText.replace(/\\s+/g, ' ').trim();
     return { state: b.dataset.state, text: b.innerText.replace(/\\s+/g, ' ').trim(), segments };`,
  );
const barIn = (s: Session, state: string, ms = 30_000) =>
  waitFor(`the status bar to show ${state}`, async () => {
    const b = await statusBar(s);
    return b?.state === state ? b : null;
  }, ms);

describe("live metrics in the window", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  let fakes = "";
  let sampler = false;
  const sleepers: ChildProcess[] = [];

  before(async () => {
    // The test user's exec channels on this server see the fake server tools (testenv/fakes): df
    // is the real one until its scenario says it stalls, as df does on a hung network mount.
    fakes = mkdtempSync("/tmp/kavrin-e2e-fakes-");
    chmodSync(fakes, 0o777);
    server = await Sshd.start({
      extra: `Match User ${TEST_USER}\n  SetEnv PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin KAVRIN_FAKE_HOME=${fakes}`,
    });
    w = await openWindow();
    s = w.s;
    sampler = await samplerAnswers(s);
  });

  after(async () => {
    for (const p of sleepers) if (p.exitCode === null && p.signalCode === null) p.kill("SIGKILL");
    dfStalls(false);
    await w?.close();
    await server?.close();
    rmSync(fakes, { recursive: true, force: true });
  });

  /** Sets the fake df's scenario; written whole and renamed in, as the fake reads it at any moment. */
  function dfStalls(stall: boolean): void {
    if (!fakes) return;
    const file = join(fakes, "df.json");
    writeFileSync(`${file}.test`, JSON.stringify({ stall, stallSeconds: 600 }), { mode: 0o666 });
    renameSync(`${file}.test`, file);
  }

  it("the status bar under the session fills with the server's figures", async (t) => {
    await connectLoopback(s, "target", server);
    if (!sampler) return t.skip(NO_SAMPLER);
    const bar = await barIn(s, "segments");
    assert.match(bar.segments.cpu ?? "", /^CPU \d+%$/);
    assert.ok(bar.segments.ram?.endsWith(`/ ${bytes(memTotalBytes())}`), `RAM: ${bar.segments.ram}`);
    assert.ok(bar.segments.disk?.endsWith(`/ ${bytes(rootDiskBytes())}`), `Disk: ${bar.segments.disk}`);
    assert.match(bar.segments.net ?? "", /^NET ↓ \d+ [KMG]?B\/s ↑ \d+ [KMG]?B\/s$/);
    const up = hostUptime();
    assert.ok([uptime(up - 60), uptime(up), uptime(up + 60)].map((u) => `UP ${u}`).includes(bar.segments.up ?? ""), `Up: ${bar.segments.up}`);
    // The RAM tooltip names the same figures as the value.
    const ram = await drawn(s, '[data-testid="workspace"] [data-testid="metrics-seg-ram"]');
    assert.match(ram?.title ?? "", new RegExp(`of ${bytes(memTotalBytes()).replace(".", "\\.")} used`));
    // The bar stays under every view of the session.
    for (const view of ["services", "monitor", "terminal"]) {
      await s.click(await s.find(byTestId(`session-view-${view}`)));
      assert.equal((await barIn(s, "segments")).state, "segments", `under the ${view} view`);
    }
    await screenshotRoot("metrics-status-bar");
  });

  it("the Monitor lists the server's processes, and SIGTERM from its table ends a sleep there", async () => {
    // A sleep of the test user that has used a little CPU first (bash execs sleep in place), so it
    // ranks among the table's 150 busiest rows on a machine with many idle processes.
    const gid = execFileSync("id", ["-g", TEST_USER], { encoding: "utf8" }).trim();
    const busyThenSleep = "i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done; exec sleep 600";
    const sleeper = spawn("setpriv", ["--reuid", TEST_USER, "--regid", gid, "--init-groups", "--", "bash", "-c", busyThenSleep], { stdio: "ignore" });
    sleepers.push(sleeper);
    const ended = new Promise<NodeJS.Signals | null>((resolve) => sleeper.once("exit", (_code, signal) => resolve(signal)));
    const pid = sleeper.pid!;
    await waitFor("the sleep to start", async () => readFileSync(`/proc/${pid}/cmdline`, "utf8").startsWith("sleep\0"), 30_000);

    await openSessionState(s, "target");
    await s.click(await s.find(byTestId("session-view-monitor")));
    const row = `[data-testid="workspace"] [data-testid="process-row"][data-pid="${pid}"]`;
    const shown = await waitFor("the sleep in the process table", () => drawn(s, row), 30_000);
    assert.ok(shown.text.includes(TEST_USER), shown.text);
    assert.ok(shown.text.includes("sleep 600"), shown.text);
    // The filter keeps it by its pid and drops the rest of the table.
    const filter = await s.find('[data-testid="workspace"] [data-testid="processes-filter"]');
    await s.sendKeys(filter, String(pid));
    const pids = await waitFor("the filtered table", async () => {
      const all = await s.execute<string[]>(`return [...document.querySelectorAll('[data-testid="workspace"] [data-testid="process-row"]')].map((r) => r.dataset.pid);`);
      return all.length > 0 && all.every((p) => p.includes(String(pid))) ? all : null;
    });
    assert.ok(pids.includes(String(pid)));
    if (sampler) {
      const detail = await drawn(s, '[data-testid="gauge-memory-detail"]');
      assert.ok(detail?.text.endsWith(`/ ${bytes(memTotalBytes())}`), `memory gauge: ${detail?.text}`);
    }
    await screenshotRoot("metrics-monitor");

    await s.click(await s.find(`${row} button[aria-label="SIGTERM"]`));
    assert.equal(await ended, "SIGTERM");
    await waitFor("the ended sleep to leave the table", async () => (await s.findAll(row)).length === 0, 15_000);
    await waitFor("the notice", () => s.findByText("[data-sonner-toast]", `Sent SIGTERM to ${pid}`));
  });

  it("a df that hangs from the start shows the failure, and Retry recovers once df answers", async (t) => {
    if (!sampler) return t.skip(NO_SAMPLER);
    dfStalls(true);
    await addServer(s, { label: "stalled", host: "127.0.0.1", port: server.port, username: TEST_USER, password: TEST_PASSWORD });
    await connectRow(s, "stalled");
    assert.equal((await openSessionState(s, "stalled")).connection, "live");
    assert.equal((await barIn(s, "collecting")).text, "Collecting telemetry…");
    // Three ticks, each over its time limit of at least ten seconds.
    const failed = await barIn(s, "failed", 90_000);
    assert.match(failed.text, /^Telemetry failed: .+ Retry$/);
    await screenshotRoot("metrics-telemetry-failed");
    // A session that had a sample keeps showing it through the same failure.
    await openSessionState(s, "target");
    assert.equal((await barIn(s, "segments")).state, "segments");

    await openSessionState(s, "stalled");
    dfStalls(false);
    await s.click(await s.find(`[data-testid="workspace"] ${byTestId("metrics-retry")}`));
    await barIn(s, "collecting", 5_000);
    const back = await barIn(s, "segments", 30_000);
    assert.ok(back.segments.ram?.endsWith(`/ ${bytes(memTotalBytes())}`), `RAM: ${back.segments.ram}`);
  });
});

// ---- the stored history ----

const GiB = 1024 ** 3;
const STEP_MS = 10 * 60_000;
const ROWS = 7 * 24 * 6;
const rfc3339 = (ms: number) => new Date(ms).toISOString().replace(/\.\d{3}Z$/, "+00:00");

/**
 * A week of rows for the profile, one every ten minutes, the newest five minutes old: CPU at 80 %
 * over the last day and 10 % before it; and a busier server's rows beside them, which must not show.
 */
function seedHistory(db: string, profileId: string, now: number): void {
  const rows: string[] = [];
  const add = (profile: string, ts: number, cpu: number) =>
    rows.push(`('old-session', '${profile}', '${rfc3339(ts)}', ${cpu}, ${2 * GiB}, ${8 * GiB}, ${50 * GiB}, ${100 * GiB}, 100, 50, 0.5, NULL)`);
  for (let k = 0; k < ROWS; k++) {
    const ts = now - 5 * 60_000 - k * STEP_MS;
    add(profileId, ts, now - ts < 24 * 3600_000 ? 80 : 10);
    if (k % 5 === 0) add("another-profile", ts, 99);
  }
  const sql = [
    "BEGIN;",
    `INSERT INTO samples (session_id, profile_id, ts, cpu, mem_used, mem_total, disk_used, disk_total, rx_bps, tx_bps, load1, docker_running) VALUES\n${rows.join(",\n")};`,
    "COMMIT;",
  ].join("\n");
  execFileSync("sqlite3", [db], { input: sql });
}

/** Points of the path of a 280 × 36 sparkline: x from 0 to 280, y from 0 (top, 100 %) to 36. */
function points(d: string): { x: number; y: number }[] {
  return [...d.matchAll(/[ML](-?[\d.]+),(-?[\d.]+)/g)].map((m) => ({ x: Number(m[1]), y: Number(m[2]) }));
}
const yOf = (percent: number) => 36 - 0.5 - (percent / 100) * 35;

describe("the history dialog in the window", () => {
  let w: Window;
  let server: Sshd;

  before(async () => {
    server = await Sshd.start();
    w = await openWindow();
  });

  after(async () => {
    await w?.close();
    await server?.close();
  });

  it("charts the whole of each window from rows put into metrics.db before the program started", async (t) => {
    if (!(await samplerAnswers(w.s))) return t.skip(NO_SAMPLER);
    await addServer(w.s, { label: "history", host: "127.0.0.1", port: server.port, username: TEST_USER, password: TEST_PASSWORD });
    const dataDir = join(w.dataHome, "app.kavrin.desktop");
    const profileId = await waitFor("the server in kavrin.json", async () => {
      const text = readFileSync(join(dataDir, "kavrin.json"), "utf8");
      const servers = Object.values(JSON.parse(JSON.parse(text)["kavrin.inventory"] ?? "{}").state?.servers ?? {}) as { id: string; label: string }[];
      return servers.find((x) => x.label === "history")?.id;
    });

    // The program ends, the rows go in, and it starts again on the same data folder.
    const apps = processesOf(w.driver.pid!, APP);
    const dataHome = w.dataHome;
    await w.s.close().catch(() => {});
    w.driver.stop();
    await waitFor("the program to end", async () => apps.every((pid) => !existsSync(`/proc/${pid}`)), 20_000);
    const seededAt = Date.now();
    seedHistory(join(dataDir, "metrics.db"), profileId, seededAt);
    w = await openWindow(dataHome);
    const s = w.s;

    await connectRow(s, "history");
    await trustHostKey(s);
    assert.equal((await openSessionState(s, "history")).connection, "live");
    await barIn(s, "segments");
    await s.click(await s.find(`[data-testid="workspace"] ${byTestId("metrics-history-open")}`));
    await waitFor("the dialog", () => s.find(byTestId("metrics-history")));

    const chart = async (label: string) => {
      const radio = await s.findByText(`${byTestId("metrics-history-window")} [role="radio"]`, label);
      assert.ok(radio, `the window ${label}`);
      await s.click(radio);
      return waitFor(`the ${label} chart`, () =>
        s.execute<{ count: string; cpu: string; d: string } | null>(
          `const body = document.querySelector('[data-testid="metrics-history-body"]');
           const radio = [...document.querySelectorAll('[data-testid="metrics-history-window"] [role="radio"]')].find((r) => r.textContent === arguments[0]);
           const count = document.querySelector('[data-testid="metrics-history-count"]');
           if (!body || body.dataset.state !== 'ready' || radio?.getAttribute('aria-checked') !== 'true' || !count) return null;
           const cpu = document.querySelector('[data-testid="metrics-history-cpu"]');
           return { count: count.innerText, cpu: cpu.innerText, d: cpu.querySelector('path:last-of-type')?.getAttribute('d') ?? '' };`,
          label,
        ),
      );
    };
    // Rows of the seed inside each window now; the live session may have stored a few of its own.
    const seeded = (hours: number) => {
      const from = Date.now() - hours * 3600_000;
      let n = 0;
      for (let k = 0; k < ROWS; k++) if (seededAt - 5 * 60_000 - k * STEP_MS >= from) n++;
      return n;
    };
    for (const [label, hours] of [["6 hours", 6], ["3 days", 72], ["24 hours", 24]] as const) {
      const c = await chart(label);
      const n = Number(/^(\d+) samples in range$/.exec(c.count)?.[1]);
      assert.ok(n >= seeded(hours) - 1 && n <= seeded(hours) + 4, `${label}: ${c.count}, ${seeded(hours)} seeded`);
      const ys = points(c.d).map((p) => p.y);
      assert.ok(ys.length === n, `${label}: one point a row`);
      assert.ok(ys.every((y) => y > yOf(98)), `${label}: another server's rows are not drawn`);
    }
    await screenshotRoot("metrics-history-24h");

    // More rows than the dialog asks for (720): it gets at most that many, spread over the whole
    // week, so the last day's 80 % shows at the right end of the chart rather than only the oldest rows.
    const week = await chart("7 days");
    const n = Number(/^(\d+) samples in range$/.exec(week.count)?.[1]);
    assert.ok(n <= 720 && n >= 360, week.count);
    const pts = points(week.d);
    const lastDay = pts.filter((p) => p.x > (280 * 6) / 7 + 4);
    const before = pts.filter((p) => p.x < (280 * 6) / 7 - 4);
    assert.ok(lastDay.filter((p) => Math.abs(p.y - yOf(80)) < 0.5).length > lastDay.length / 2, "the last day at 80 %");
    assert.ok(before.every((p) => Math.abs(p.y - yOf(10)) < 0.5), "the days before at 10 %");
    await screenshotRoot("metrics-history-7d");
  });
});
