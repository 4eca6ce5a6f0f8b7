// A remote folder of 10,000 entries in the real window against OpenSSH's own client, same loopback
// sshd, same key, same run. Window: from Enter on the folder's row to its first rows drawn, and the
// part of that after the listing's answer (the bar: 300 ms). ssh: `ssh host ls -l <folder>` from
// spawn to exit. Each round lists a folder of its own, so no listing comes from a cache.
// Prints the medians, the ratio and the load. Run through bench/window_files.sh (not in the suite).
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { connectedRig, type BenchRig } from "../lib/bench.js";
import { waitFor } from "../lib/harness.js";
import { TEST_USER } from "../lib/sshd.js";

const ROUNDS = Number(process.env.KAVRIN_BENCH_ROUNDS ?? 5);
const ENTRIES = 10_000;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pane = '[data-testid="file-pane-remote"]';

describe("a remote folder of 10,000 entries", () => {
  let rig: BenchRig | undefined;
  let base = "";

  after(async () => {
    await rig?.close();
    if (base) rmSync(base, { recursive: true, force: true });
  });

  it("window versus ssh ls -l", async () => {
    const home = execFileSync("getent", ["passwd", TEST_USER], { encoding: "utf8" }).split(":")[5];
    base = join(home, `kavrin-bench-files-${process.pid}`);
    const folders: string[] = [];
    for (let r = 0; r < ROUNDS; r++) {
      const dir = join(base, `round${r}`);
      mkdirSync(dir, { recursive: true });
      for (let i = 0; i < ENTRIES; i++) writeFileSync(join(dir, `f${String(i).padStart(5, "0")}.txt`), "x");
      folders.push(dir);
    }
    execFileSync("chown", ["-R", `${TEST_USER}:`, base]);
    rig = await connectedRig("bench");
    const { s } = rig.w;
    const { key, sshd } = rig;
    const sshArgs = ["-i", key.path, "-p", String(sshd.port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-F", "/dev/null", `${TEST_USER}@127.0.0.1`];

    // The server pane shows the home folder; step into the bench folder once.
    const rowOf = (name: string) => `${pane} [data-testid="file-row"][data-name="${name}"]`;
    const enter = async (name: string) => {
      await s.click(await waitFor(`the row ${name}`, () => s.find(rowOf(name)), 30_000));
      await s.sendKeys(await s.find(`${pane} [data-testid="file-list"]`), "\uE007");
    };
    await enter(`kavrin-bench-files-${process.pid}`);
    await waitFor("the round folders", () => s.find(rowOf("round0")), 30_000);

    const win: { total: number; afterAnswer: number }[] = [];
    const ssh: number[] = [];
    for (let r = 0; r < ROUNDS; r++) {
      const t0 = process.hrtime.bigint();
      const out = spawnSync("ssh", [...sshArgs, "ls", "-l", folders[r]], { encoding: "utf8", maxBuffer: 64 << 20 });
      ssh.push(Number(process.hrtime.bigint() - t0) / 1e6);
      if (out.status !== 0 || !out.stdout.includes("f09999.txt")) throw new Error(`ssh ls failed: ${out.stderr}`);

      await s.click(await s.find(rowOf(`round${r}`)));
      await waitFor("the row selected", () => s.execute<boolean>(`return document.querySelector(arguments[0])?.getAttribute("aria-selected") === "true";`, rowOf(`round${r}`)));
      // Enter goes to the list inside the page, so the clock starts with the key itself.
      const t = await s.executeAsync<{ total: number; afterAnswer: number }>(
        `const done = arguments[arguments.length - 1];
         const [paneSel, dir] = [arguments[0], arguments[1]];
         const list = document.querySelector(paneSel + ' [data-testid="file-list"]');
         performance.clearMarks();
         const t0 = performance.now();
         const check = () => {
           if (!document.querySelector(paneSel + ' [data-testid="file-row"][data-name="f00000.txt"]')) return false;
           const now = performance.now();
           const mark = performance.getEntriesByName('kavrin:listed:' + dir)[0];
           done({ total: now - t0, afterAnswer: mark ? now - mark.startTime : -1 });
           return true;
         };
         const obs = new MutationObserver(() => { if (check()) obs.disconnect(); });
         obs.observe(list.parentElement, { subtree: true, childList: true });
         list.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));`,
        pane,
        folders[r],
      );
      win.push(t);
      await s.click(await s.find(`${pane} button[aria-label="Parent directory"]`));
      await waitFor("the round folders", () => s.find(rowOf(`round${(r + 1) % ROUNDS}`)), 30_000);
    }
    const ms = (xs: number[]) => xs.map((x) => x.toFixed(0)).join(" ");
    const total = median(win.map((w) => w.total));
    const afterAnswer = median(win.map((w) => w.afterAnswer));
    const mo = median(ssh);
    console.log(`window, Enter to first rows, ms:           ${ms(win.map((w) => w.total))}`);
    console.log(`window, listing answered to first rows, ms: ${ms(win.map((w) => w.afterAnswer))}`);
    console.log(`ssh host ls -l, spawn to exit, ms:         ${ms(ssh)}`);
    console.log(`median: window ${total.toFixed(0)} ms (first rows ${afterAnswer.toFixed(0)} ms after the answer), ssh ls -l ${mo.toFixed(0)} ms, window/ssh = ${(total / mo).toFixed(2)}`);
    console.log(`load average: ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
  });
});
