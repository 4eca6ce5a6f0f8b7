// A journal dialog that follows a growing journal in the real window: every 2 s refresh fetches the
// last 150 lines (the fake journalctl of testenv/fakes, on the loopback sshd's PATH), folds them into
// the text shown and draws the rows. Measured in the page from the tail's answer (a performance mark)
// to the new rows laid out, as the dialog grows to 5,000 lines and beyond (the bar: 50 ms at 5,000);
// the reference in the same run is `ssh host journalctl -u web.service -n 150` through the same fake.
// The journal grows by 100 lines before each refresh. Run through bench/window_journal.sh.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { loadavg } from "node:os";
import { after, describe, it } from "node:test";
import { waitFor } from "../lib/harness.js";
import { DIALOG, fakeTools, openServiceTab, press } from "../lib/serviceTabs.js";
import { makeKey, Sshd, TEST_USER } from "../lib/sshd.js";
import { addServer, byTestId, connectRow, openSessionState, openWindow, trustHostKey, type Window } from "../lib/ui.js";

const TARGET = Number(process.env.KAVRIN_BENCH_LINES ?? 5000);
const STEP = 150;
// Lines added before each refresh: fewer than the tail, so each tail overlaps what is shown.
const GROW = 100;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

// Journal lines in the short ISO shape, each with a source and a message of some length.
const line = (i: number) => `2026-08-15T${String(Math.floor(i / 3600) % 24).padStart(2, "0")}:${String(Math.floor(i / 60) % 60).padStart(2, "0")}:${String(i % 60).padStart(2, "0")}+0000 web1 web[${1000 + (i % 7)}]: request ${i} GET /api/items?page=${i % 97} 200 in ${(i * 7) % 400} ms`;

describe("a followed journal of 5,000 lines", () => {
  let w: Window | undefined;
  let server: Sshd | undefined;
  const tmp = mkdtempSync("/tmp/kavrin-bench-journal-");
  let fakes = "";

  after(async () => {
    await w?.close();
    await server?.close();
    rmSync(tmp, { recursive: true, force: true });
    if (fakes) rmSync(fakes, { recursive: true, force: true });
  });

  it("refreshes: parse, merge and draw, window versus ssh journalctl", async () => {
    const unit = { name: "web.service", load: "loaded", active: "active", sub: "running", description: "Web", fileState: "enabled" };
    let lines = Array.from({ length: STEP }, (_, i) => line(i));
    const tools = fakeTools({ systemctl: { units: { system: [unit], user: [] } }, journalctl: { journal: { "web.service": lines } } });
    fakes = tools.dir;
    const journal = (all: string[]) => writeFileSync(join(fakes, "journalctl.json"), JSON.stringify({ journal: { "web.service": all } }), { mode: 0o666 });
    server = await Sshd.start({ passwordAuth: false, extra: tools.sshdExtra });
    const key = makeKey(tmp, "id_ed25519");
    server.authorize(TEST_USER, key);
    w = await openWindow();
    const s = w.s;
    await addServer(s, { label: "journal", host: "127.0.0.1", port: server.port, username: TEST_USER, keyFile: key.path });
    await connectRow(s, "journal");
    await trustHostKey(s);
    await openSessionState(s, "journal");

    await openServiceTab(s, "systemd", byTestId("systemd-tab"));
    await press(s, `${DIALOG} [data-testid="systemd-unit"][data-unit="web.service"]`, "Journal");
    const dialog = byTestId("systemd-journal");
    const rows = `${dialog} [data-testid="log-row"]`;
    await waitFor("the first tail", async () => (await s.findAll(rows)).length === STEP, 30_000);

    const samples: { shown: number; ms: number; parse: number; drawn: number; rowsAt: number }[] = [];
    while (lines.length < TARGET + 5 * GROW) {
      lines = [...lines, ...Array.from({ length: GROW }, (_, i) => line(lines.length + i))];
      const want = lines.length;
      // The watch goes in before the journal grows, so the refresh that brings the lines is seen.
      await s.execute(
        `const [dialog, rows, want] = [arguments[0], arguments[1], arguments[2]];
         window.__journalBench = null;
         for (const m of ["kavrin:log-tail", "kavrin:log-parse", "kavrin:log-rows", "kavrin:log-drawn"]) performance.clearMarks(m);
         const box = document.querySelector(dialog + ' [data-testid="log-viewer"]');
         const obs = new MutationObserver(() => {
           if (document.querySelectorAll(rows).length < want) return;
           const mark = performance.getEntriesByName('kavrin:log-tail').at(-1);
             box.getBoundingClientRect(); void box.scrollHeight; // laid out
           const at = (name) => (performance.getEntriesByName(name).at(-1)?.startTime ?? NaN) - mark.startTime;
           window.__journalBench = mark ? [performance.now() - mark.startTime, at('kavrin:log-parse'), at('kavrin:log-drawn'), at('kavrin:log-rows')] : [-1, -1, -1, -1];
           obs.disconnect();
         });
         obs.observe(box, { subtree: true, childList: true });`,
        dialog,
        rows,
        want,
      );
      journal(lines);
      const [ms, parse, drawn, rowsAt] = await waitFor(`${want} rows drawn`, () => s.execute<[number, number, number, number] | null>(`return window.__journalBench;`), 15_000);
      if (ms < 0) throw new Error(`the ${want} rows were not drawn (${ms})`);
      samples.push({ shown: want, ms, parse, drawn, rowsAt });
    }
    const sshArgs = ["-i", key.path, "-p", String(server.port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-F", "/dev/null", `${TEST_USER}@127.0.0.1`];
    const ssh: number[] = [];
    for (let r = 0; r < 5; r++) {
      const t0 = process.hrtime.bigint();
      const out = spawnSync("ssh", [...sshArgs, "journalctl", "-u", "web.service", "-n", String(STEP), "--no-pager"], { encoding: "utf8" });
      ssh.push(Number(process.hrtime.bigint() - t0) / 1e6);
      if (out.status !== 0 || out.stdout.split("\n").filter(Boolean).length !== STEP) throw new Error(`ssh journalctl: ${out.status} ${out.stderr}`);
    }
    const atTarget = samples.filter((x) => x.shown >= TARGET).map((x) => x.ms);
    const early = samples.filter((x) => x.shown <= 1000).map((x) => x.ms);
    console.log(`window, tail answered to rows laid out, ms, by lines shown: ${samples.map((x) => `${x.shown}:${x.ms.toFixed(0)}`).join(" ")}`);
    console.log(`answer to the viewer's render (merge, React's scheduling), ms: ${samples.map((x) => `${x.shown}:${x.parse.toFixed(0)}`).join(" ")}`);
    console.log(`render to rows in the document (parse, React), ms: ${samples.map((x) => `${x.shown}:${(x.rowsAt - x.parse).toFixed(0)}`).join(" ")}`);
    console.log(`rows to laid out (layout), ms: ${samples.map((x) => `${x.shown}:${(x.drawn - x.rowsAt).toFixed(0)}`).join(" ")}`);
    console.log(`window at >= ${TARGET} lines: median ${median(atTarget).toFixed(1)} ms, max ${Math.max(...atTarget).toFixed(1)} ms (bar 50 ms); at <= 1000 lines: median ${median(early).toFixed(1)} ms`);
    console.log(`ssh host journalctl -n ${STEP}, ms: ${ssh.map((x) => x.toFixed(0)).join(" ")}; median ${median(ssh).toFixed(0)} ms; window/ssh = ${(median(atTarget) / median(ssh)).toFixed(2)}`);
    console.log(`load average: ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
    await s.execute(`document.querySelector(arguments[0] + ' [data-testid="log-close"]').click();`, dialog);
    await press(s, DIALOG, "Close");
  });
});
