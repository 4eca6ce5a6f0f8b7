// Deploying in the real window, against reference runs in the same run. A target of a local folder
// of 10,000 files on the loopback server, with a post hook that prints 50 lines a second for 10 s:
//  - the local preview, from deploy_local_preview's answer to the tree drawn (bar 200 ms), beside
//    `find <folder> -type f` from spawn to exit;
//  - the review, from deploy_diff's answer to the comparison drawn (bar 300 ms), beside
//    `ssh host find <remote>` from spawn to exit;
//  - the page's frames while the run streams its log (bar: none over 50 ms), beside the same
//    window's frames while nothing runs.
// Prints the figures and ratios. Run through bench/window_deploy.sh (not in the suite).
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { connectedRig, type BenchRig } from "../lib/bench.js";
import { waitFor } from "../lib/harness.js";
import { TEST_USER } from "../lib/sshd.js";
import { byTestId, clickButton, typeInto } from "../lib/ui.js";
import { ELEMENT, type Session } from "../lib/webdriver.js";

const FILES = 10_000;
const STREAM_S = 10;
const ROUNDS = Number(process.env.KAVRIN_BENCH_ROUNDS ?? 3);
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** Frame gaps of the page over `seconds`, from requestAnimationFrame. */
function frames(s: Session, seconds: number): Promise<{ max: number; over50: number; count: number; p99: number }> {
  return s.executeAsync(
    `const done = arguments[arguments.length - 1];
     const gaps = []; let last = performance.now(); const end = last + arguments[0] * 1000;
     const tick = (t) => { gaps.push(t - last); last = t;
       if (t < end) requestAnimationFrame(tick);
       else { gaps.sort((a, b) => a - b); done({ max: gaps[gaps.length - 1], over50: gaps.filter((g) => g > 50).length, count: gaps.length, p99: gaps[Math.floor(gaps.length * 0.99)] }); } };
     requestAnimationFrame(tick);`,
    seconds,
  );
}

/** Resolves with the time from the mark to the element's first appearance, in ms. */
function drawnAfterMark(s: Session, css: string, mark: string): Promise<number> {
  return s.executeAsync(
    `const done = arguments[arguments.length - 1]; const [css, mark] = [arguments[0], arguments[1]];
     const check = () => { const m = performance.getEntriesByName(mark)[0];
       if (!m || !document.querySelector(css)) return false; done(performance.now() - m.startTime); return true; };
     if (!check()) { const obs = new MutationObserver(() => { if (check()) obs.disconnect(); }); obs.observe(document.body, { subtree: true, childList: true }); }`,
    css,
    mark,
  );
}

const timed = (cmd: string, args: string[]) => {
  const t0 = process.hrtime.bigint();
  const out = spawnSync(cmd, args, { encoding: "utf8", maxBuffer: 64 << 20 });
  if (out.status !== 0) throw new Error(`${cmd} failed: ${out.stderr}`);
  return Number(process.hrtime.bigint() - t0) / 1e6;
};

describe("deploying in the window", () => {
  let rig: BenchRig | undefined;
  let remote = "";

  after(async () => {
    await rig?.close();
    if (remote) rmSync(remote, { recursive: true, force: true });
  });

  it("preview, review and a streaming run", async () => {
    rig = await connectedRig("bench");
    const { s } = rig.w;
    // One folder a round, so no preview comes from the query cache; the last one is deployed.
    const folders = Array.from({ length: ROUNDS }, (_, r) => join(rig!.tmp, `site${r}`));
    for (const local of folders)
      for (let d = 0; d < 100; d++) {
        mkdirSync(join(local, `d${d}`), { recursive: true });
        for (let i = 0; i < FILES / 100; i++) writeFileSync(join(local, `d${d}`, `f${i}.txt`), `${d}-${i}\n`);
      }
    const local = folders[ROUNDS - 1];
    const home = execFileSync("getent", ["passwd", TEST_USER], { encoding: "utf8" }).split(":")[5];
    remote = join(home, `kavrin-bench-deploy-${process.pid}`);
    mkdirSync(remote, { recursive: true });
    execFileSync("chown", ["-R", `${TEST_USER}:`, remote]);

    await s.click(await s.find(byTestId("rail-deploy")));
    await s.click(await waitFor("New deploy target", () => s.find(byTestId("deploy-new-target")), 20_000));
    await waitFor("the target dialog", () => s.find(byTestId("target-dialog")));
    await typeInto(s, byTestId("target-name"), "bench");
    const previewMs: number[] = [];
    const findMs: number[] = [];
    for (const folder of folders) {
      // The whole path in one edit, as a paste or the folder chooser gives it.
      await s.execute(
        `const el = document.querySelector(arguments[0]);
         Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, arguments[1]);
         el.dispatchEvent(new Event("input", { bubbles: true }));`,
        byTestId("target-local"),
        folder,
      );
      previewMs.push(await drawnAfterMark(s, `${byTestId("target-dialog")} ${byTestId("preview-row-d0")}`, `kavrin:preview:answer:${folder}`));
      findMs.push(timed("find", [folder, "-type", "f"]));
    }
    await typeInto(s, byTestId("target-remote"), remote);
    await typeInto(s, 'input[aria-label="Command 1"]', `for i in $(seq 1 ${STREAM_S * 50}); do echo line $i; sleep 0.02; done`);
    await clickButton(s, byTestId("target-dialog"), "Save");
    await waitFor("the dialog to close", async () => (await s.findAll(byTestId("target-dialog"))).length === 0);

    const idle = await frames(s, 5);

    await s.execute("performance.clearMarks();");
    await s.click(await s.find(byTestId("deploy-target-deploy")));
    const reviewMs: number = await drawnAfterMark(s, byTestId("review-result"), "kavrin:review:diff");
    const sshArgs = ["-i", rig.key.path, "-p", String(rig.sshd.port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-F", "/dev/null", `${TEST_USER}@127.0.0.1`];
    const sshFindMs = timed("ssh", [...sshArgs, "find", remote]);
    const go = await waitFor("the review's Deploy", async () => {
      const b = await s.find(byTestId("review-deploy")).catch(() => null);
      return b && (await s.execute<boolean>("return !arguments[0].disabled;", { [ELEMENT]: b.id })) ? b : null;
    }, 30_000);
    await s.click(go);
    await waitFor("the hook's lines", () => s.execute<boolean>(`return /line \\d+/.test(document.querySelector('[data-testid="run-log"]')?.textContent ?? "");`), 120_000);
    const streaming = await frames(s, STREAM_S - 2);
    await waitFor("the run's end", () => s.execute<boolean>(`return document.querySelector("[data-testid^=run-card-]")?.dataset.status === "completed";`), 120_000);

    const ms = (xs: number[]) => xs.map((x) => x.toFixed(0)).join(" ");
    console.log(`local preview of ${FILES} files, answer to tree drawn, ms: ${ms(previewMs)}; find -type f, ms: ${ms(findMs)}`);
    console.log(`median: preview ${median(previewMs).toFixed(0)} ms (bar 200), find ${median(findMs).toFixed(0)} ms, window/find = ${(median(previewMs) / median(findMs)).toFixed(2)}`);
    console.log(`review, deploy_diff's answer to comparison drawn: ${reviewMs.toFixed(0)} ms (bar 300); ssh find: ${sshFindMs.toFixed(0)} ms; window/ssh = ${(reviewMs / sshFindMs).toFixed(2)}`);
    console.log(`frames idle: max ${idle.max.toFixed(1)} ms, p99 ${idle.p99.toFixed(1)} ms, over 50 ms ${idle.over50} of ${idle.count}`);
    console.log(`frames while 50 log lines/s stream: max ${streaming.max.toFixed(1)} ms, p99 ${streaming.p99.toFixed(1)} ms, over 50 ms ${streaming.over50} of ${streaming.count}; max streaming/idle = ${(streaming.max / idle.max).toFixed(2)}`);
    console.log(`load average: ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
  });
});
