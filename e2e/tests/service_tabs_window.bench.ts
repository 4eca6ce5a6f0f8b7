// The service dialog's lists in the real window, against the tools themselves, same loopback sshd,
// same key, same run. Nginx: 300 sites in the machine's nginx (named kvtest-); each round adds a site
// and presses Refresh; window: from the listing's answer to every row drawn (the bar: 200 ms), and from
// the press to the rows; ssh: `ssh host ls -l /etc/nginx/sites-available`. Redis: SCAN with More up to
// 10,000 keys, then the key list scrolled top to bottom; the longest frame while it scrolls (the bar:
// 50 ms) beside `redis-cli --scan` over the same keys (one call; the window asks 80 at a time). Run through bench/window_service_tabs.sh.
import { spawnSync } from "node:child_process";
import { symlinkSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { after, describe, it } from "node:test";
import { connectedRig, type BenchRig } from "../lib/bench.js";
import { waitFor } from "../lib/harness.js";
import { NginxHost, RedisServer } from "../lib/realServers.js";
import { DIALOG, openServiceTab, press } from "../lib/serviceTabs.js";
import { TEST_USER } from "../lib/sshd.js";
import { byTestId } from "../lib/ui.js";

const ROUNDS = Number(process.env.KAVRIN_BENCH_ROUNDS ?? 5);
const SITES = 300;
const KEYS = 10_000;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const ms = (xs: number[]) => xs.map((x) => x.toFixed(0)).join(" ");

describe("the service dialog's long lists", () => {
  let rig: BenchRig | undefined;
  let nginx: NginxHost | undefined;
  let redis: RedisServer | undefined;

  after(async () => {
    await rig?.close();
    await nginx?.close();
    await redis?.close();
  });

  it("nginx: 300 sites, window versus ssh ls -l", async () => {
    nginx = await NginxHost.start();
    const addSite = (i: number) => {
      const name = nginx!.site(`s${String(i).padStart(4, "0")}`);
      writeFileSync(`/etc/nginx/sites-available/${name}`, `server {\n  listen 80;\n  server_name ${name};\n}\n`);
      if (i % 2 === 0) symlinkSync(`/etc/nginx/sites-available/${name}`, `/etc/nginx/sites-enabled/${name}`);
    };
    for (let i = 0; i < SITES; i++) addSite(i);
    rig = await connectedRig("bench");
    const { s } = rig.w;
    const sshArgs = ["-i", rig.key.path, "-p", String(rig.sshd.port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-F", "/dev/null", `${TEST_USER}@127.0.0.1`];
    await openServiceTab(s, "nginx", byTestId("nginx-tab"));
    const rows = `${DIALOG} [data-testid="nginx-site"]`;
    await waitFor("300 sites drawn", async () => (await s.findAll(rows)).length >= SITES, 60_000);

    const win: { total: number; afterAnswer: number }[] = [];
    const ssh: number[] = [];
    for (let r = 0; r < ROUNDS; r++) {
      const t0 = process.hrtime.bigint();
      const out = spawnSync("ssh", [...sshArgs, "ls", "-l", "/etc/nginx/sites-available"], { encoding: "utf8" });
      ssh.push(Number(process.hrtime.bigint() - t0) / 1e6);
      if (out.status !== 0) throw new Error(`ssh ls failed: ${out.stderr}`);
      addSite(SITES + r);
      const want = (await s.findAll(rows)).length + 1;
      const t = await s.executeAsync<{ total: number; afterAnswer: number }>(
        `const done = arguments[arguments.length - 1];
         const [dialog, rows, want, sessionMark] = [arguments[0], arguments[1], arguments[2], arguments[3]];
         performance.clearMarks();
         const t0 = performance.now();
         const check = () => {
           if (document.querySelectorAll(rows).length < want) return false;
           const now = performance.now();
           const mark = performance.getEntriesByType('mark').find((m) => m.name.startsWith(sessionMark));
           done({ total: now - t0, afterAnswer: mark ? now - mark.startTime : -1 });
           return true;
         };
         const obs = new MutationObserver(() => { if (check()) obs.disconnect(); });
         obs.observe(document.querySelector(dialog), { subtree: true, childList: true });
         document.querySelector(dialog + ' [data-testid="nginx-tab"] button[aria-label="Refresh"]').click();`,
        DIALOG,
        rows,
        want,
        "kavrin:nginx-sites:",
      );
      win.push(t);
    }
    const total = median(win.map((w) => w.total));
    const afterAnswer = median(win.map((w) => w.afterAnswer));
    const ref = median(ssh);
    console.log(`window, Refresh to ${SITES}+ rows, ms:             ${ms(win.map((w) => w.total))}`);
    console.log(`window, listing answered to rows drawn, ms:    ${ms(win.map((w) => w.afterAnswer))}`);
    console.log(`ssh host ls -l sites-available, ms:            ${ms(ssh)}`);
    console.log(`median: window ${total.toFixed(0)} ms (rows ${afterAnswer.toFixed(0)} ms after the answer), ssh ls -l ${ref.toFixed(0)} ms, window/ssh = ${(total / ref).toFixed(2)}`);
    console.log(`load average: ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
    await press(s, DIALOG, "Close");
  });

  it("redis: SCAN with More to 10,000 keys, then the list scrolled", async () => {
    redis = await RedisServer.start();
    const keys = Array.from({ length: KEYS }, (_, i) => `kvtest:${String(i).padStart(5, "0")}`);
    for (let i = 0; i < KEYS; i += 1000) RedisServer.cli(["MSET", ...keys.slice(i, i + 1000).flatMap((k) => [k, "v"])]);
    const t0 = process.hrtime.bigint();
    const scanned = spawnSync("redis-cli", ["--scan"], { encoding: "utf8", maxBuffer: 64 << 20 }).stdout.split("\n").filter(Boolean).length;
    const cliMs = Number(process.hrtime.bigint() - t0) / 1e6;

    rig ??= await connectedRig("bench");
    const { s } = rig.w;
    await openServiceTab(s, "redis", byTestId("redis-panel"));
    const panel = `${DIALOG} ${byTestId("redis-panel")}`;
    const count = async () => Number(await s.execute<string>(`return document.querySelector(arguments[0])?.dataset.count ?? "0";`, `${panel} [data-testid="redis-keys"]`));
    const scanStart = process.hrtime.bigint();
    await press(s, panel, "SCAN");
    await waitFor("the first keys", async () => (await count()) > 0, 30_000);
    while ((await count()) < KEYS && (await s.findAll(`${panel} ${byTestId("redis-more")}`)).length > 0) {
      const before = await count();
      await press(s, panel, "More");
      await waitFor("More's keys", async () => (await count()) > before || (await s.findAll(`${panel} ${byTestId("redis-more")}`)).length === 0, 30_000);
    }
    const scanMs = Number(process.hrtime.bigint() - scanStart) / 1e6;
    const listed = await count();
    const drawnRows = (await s.findAll(`${panel} ${byTestId("redis-key")}`)).length;
    // Scroll from top to bottom over two seconds, one step a frame; the gaps between frames.
    const frames = await s.executeAsync<number[]>(
      `const done = arguments[arguments.length - 1];
       const list = document.querySelector(arguments[0]);
       const gaps = []; let last = performance.now(); const t0 = last; const span = 2000;
       const step = (now) => {
         gaps.push(now - last); last = now;
         const f = Math.min(1, (now - t0) / span);
         list.scrollTop = f * (list.scrollHeight - list.clientHeight);
         list.dispatchEvent(new Event('scroll'));
         if (f < 1) requestAnimationFrame(step); else done(gaps);
       };
       requestAnimationFrame(step);`,
      `${panel} [data-testid="redis-keys"]`,
    );
    const gaps = frames.slice(1);
    const longest = Math.max(...gaps);
    const over = gaps.filter((g) => g > 50).length;
    const p95 = [...gaps].sort((a, b) => a - b)[Math.floor(gaps.length * 0.95)]!;
    console.log(`window: ${listed} keys listed by SCAN and More in ${scanMs.toFixed(0)} ms, ${drawnRows} rows drawn`);
    console.log(`window: ${gaps.length} frames while scrolling, longest ${longest.toFixed(1)} ms, ${over} over 50 ms, p95 ${p95.toFixed(1)} ms, median ${median(gaps).toFixed(1)} ms`);
    console.log(`redis-cli --scan: ${scanned} keys in ${cliMs.toFixed(0)} ms; window (SCAN and ${Math.ceil(KEYS / 80)} Mores of 80) / redis-cli = ${(scanMs / cliMs).toFixed(1)}`);
    console.log(`load average: ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
  });
});
