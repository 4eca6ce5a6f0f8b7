// The history dialog in the real window: rows put into the window's metrics.db before the program
// starts (beside another server's rows) are charted over each window the dialog offers, the week's
// spread over the whole week. A core without a sampler fails it, saying so.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { screenshotRoot } from "../lib/drawn.js";
import { barIn, NO_SAMPLER, samplerAnswers } from "../lib/metrics.js";
import { APP, waitFor } from "../lib/harness.js";
import { processesOf } from "../lib/procfs.js";
import { Sshd, TEST_PASSWORD, TEST_USER } from "../lib/sshd.js";
import { addServer, byTestId, connectRow, openSessionState, openWindow, trustHostKey, type Window } from "../lib/ui.js";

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

  it("charts the whole of each window from rows put into metrics.db before the program started", async () => {
    assert.ok(await samplerAnswers(w.s), NO_SAMPLER);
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
