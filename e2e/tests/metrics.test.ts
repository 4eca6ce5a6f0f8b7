// Live metrics in the real window, against a loopback OpenSSH server started here, which samples
// this very host (its /proc, df and ps): the status bar under the session fills with the host's
// figures; the Monitor view lists the host's processes and its SIGTERM ends a sleep of the test
// user; a df that hangs makes the bar say so, and Retry brings it back once df answers again. The
// history dialog has its own file (metrics_history.test.ts).
//
// The core's sampler is asked for first; a core without one ("metrics_start is not available in this
// build.") fails these tests, saying so.
import assert from "node:assert/strict";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { drawn, screenshotRoot } from "../lib/drawn.js";
import { connectLoopback } from "../lib/files.js";
import { waitFor } from "../lib/harness.js";
import { barIn, NO_SAMPLER, samplerAnswers } from "../lib/metrics.js";
import { startServerWithFakes, type ServerWithFakes } from "../lib/serverFakes.js";
import { Sshd, TEST_PASSWORD, TEST_USER } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { addServer, byTestId, connectRow, openSessionState, openWindow, type Window } from "../lib/ui.js";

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

describe("live metrics in the window", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  let fakes: ServerWithFakes | undefined;
  let sampler = false;
  const sleepers: ChildProcess[] = [];

  before(async () => {
    // The test user's exec channels on this server see the fake server tools (testenv/fakes): df
    // is the real one until its scenario says it stalls, as df does on a hung network mount.
    fakes = await startServerWithFakes();
    server = fakes.server;
    w = await openWindow();
    s = w.s;
    sampler = await samplerAnswers(s);
  });

  after(async () => {
    for (const p of sleepers) if (p.exitCode === null && p.signalCode === null) p.kill("SIGKILL");
    dfStalls(false);
    await w?.close();
    await fakes?.close();
  });

  /** Sets the fake df's scenario; written whole and renamed in, as the fake reads it at any moment. */
  function dfStalls(stall: boolean): void {
    fakes?.scenario("df", { stall, stallSeconds: 600 });
  }

  it("the status bar under the session fills with the server's figures", async () => {
    await connectLoopback(s, "target", server);
    assert.ok(sampler, NO_SAMPLER);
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
    const detail = await drawn(s, '[data-testid="gauge-memory-detail"]');
    assert.ok(detail?.text.endsWith(`/ ${bytes(memTotalBytes())}`), `memory gauge: ${detail?.text}`);
    await screenshotRoot("metrics-monitor");

    await s.click(await s.find(`${row} button[aria-label="SIGTERM"]`));
    assert.equal(await ended, "SIGTERM");
    // Under the pointer the table holds still: the ended sleep's row keeps its place, marked gone,
    // and offers nothing more.
    const held = await waitFor("the ended sleep marked gone", () =>
      s.execute<{ disabled: boolean } | null>(
        `const r = document.querySelector(arguments[0]);
         return r && r.dataset.gone ? { disabled: r.querySelector('button[aria-label="SIGTERM"]').disabled } : null;`,
        row,
      ), 15_000);
    assert.ok(held.disabled, "a gone row's SIGTERM is disabled");
    // The pointer leaves the table: the list sorts again without it.
    await s.hover(filter);
    await waitFor("the ended sleep to leave the table", async () => (await s.findAll(row)).length === 0, 15_000);
    await waitFor("the notice", () => s.findByText("[data-sonner-toast]", `Sent SIGTERM to ${pid}`));
  });

  it("a df that hangs from the start shows the failure, and Retry recovers once df answers", async () => {
    assert.ok(sampler, NO_SAMPLER);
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
    // The bar waits for the new sampler's first sample; read in the page right after the click, as
    // that sample may come sooner than a second look from here.
    const afterClick = await s.evaluate<string>(
      `const b = document.querySelector('[data-testid="workspace"] [data-testid="metrics-status"]');
       b.querySelector('[data-testid="metrics-retry"]').click();
       await new Promise((r) => setTimeout(r, 0));
       return b.dataset.state + ': ' + b.innerText.trim();`,
    );
    assert.equal(afterClick, "collecting: Collecting telemetry…");
    const back = await barIn(s, "segments", 30_000);
    assert.ok(back.segments.ram?.endsWith(`/ ${bytes(memTotalBytes())}`), `RAM: ${back.segments.ram}`);
  });
});

