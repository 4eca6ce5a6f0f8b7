// The transfers popover holding 1,000 jobs (restored from transfers.json at start, as after a
// restart with a long queue left): from the click on the title bar's button to the list drawn, and
// a scroll through the whole list one step a frame. Every frame's length is taken in the page
// (requestAnimationFrame); the bar is no frame over 50 ms. Prints the medians over the rounds and
// the worst frame. Run through bench/window_transfers.sh (not in the suite). KAVRIN_BENCH_ROUNDS (5),
// KAVRIN_BENCH_JOBS (1000: a short list shows what opening costs without rows), KAVRIN_BENCH_PAGE_CLICK;
// KAVRIN_BENCH_CSS: a style sheet added to the page, to see what a part of the drawing costs;
// KAVRIN_BENCH_SHOT=<name>: pictures of the display with the popover open, light and dark, among the
// run's artifacts (<name>-light.png, <name>-dark.png), to compare the drawing of two builds;
// KAVRIN_BENCH_FRAMES=1: each round's opening frames, its longest scroll frames (and where in the
// scroll they fell), the click's time and where the opening left the focus.
import { mkdirSync, readdirSync, readFileSync, writeFileSync, mkdtempSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { addBenchStyle, screenshotRoot } from "../lib/drawn.js";
import { waitFor } from "../lib/harness.js";
import { byTestId, openWindow, type Window } from "../lib/ui.js";

const ROUNDS = Number(process.env.KAVRIN_BENCH_ROUNDS ?? 5);
const JOBS = Number(process.env.KAVRIN_BENCH_JOBS ?? 1000);
// CPU milliseconds the window's processes (the app and its web process, found by this run's private
// runtime folder) have spent so far: what drawing costs, much less bent by the machine's load than
// frame lengths are.
function windowCpuMs(): { app: number; web: number } {
  const mine = `XDG_RUNTIME_DIR=${process.env.XDG_RUNTIME_DIR}\0`;
  const out = { app: 0, web: 0 };
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      // By the program's name: the app names its main thread, which renames the process.
      const program = readFileSync(`/proc/${pid}/cmdline`, "latin1").split("\0")[0].split("/").pop();
      const kind = program === "kavrin" ? "app" : program === "WebKitWebProcess" ? "web" : null;
      if (!kind || !readFileSync(`/proc/${pid}/environ`, "latin1").includes(mine)) continue;
      const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
      out[kind] += ((Number(f[11]) + Number(f[12])) * 1000) / 100; // utime and stime, in ticks of 1/100 s
    } catch {
      // a process that ended meanwhile
    }
  }
  return out;
}
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function jobs(): unknown[] {
  return Array.from({ length: JOBS }, (_, i) => {
    const n = String(i).padStart(4, "0");
    return {
      id: `00000000-0000-4000-8000-00000000${n}`,
      sessionId: "",
      profileId: null,
      host: "192.0.2.1",
      username: "nobody",
      kind: i % 2 ? "download" : "upload",
      label: `file-${n}.bin`,
      source: `/home/nobody/data/file-${n}.bin`,
      destination: `/srv/data/file-${n}.bin`,
      status: i % 3 ? "interrupted" : "paused",
      filesTotal: 1,
      filesDone: 0,
      skipped: 0,
      bytesTotal: 10_000_000 + i,
      bytesDone: 1000 * i,
      bytesPerSecond: 0,
      currentPath: null,
      error: null,
      queuedAt: `2026-01-01T00:${String(Math.floor(i / 60) % 60).padStart(2, "0")}:${String(i % 60).padStart(2, "0")}.${n}+00:00`,
      finishedAt: null,
    };
  });
}

describe("the transfers popover with 1,000 jobs", () => {
  let w: Window | undefined;
  after(async () => {
    await w?.close();
  });

  it("opens and scrolls", async () => {
    const dataHome = mkdtempSync("/tmp/kavrin-e2e-data-");
    mkdirSync(join(dataHome, "app.kavrin.desktop"), { recursive: true });
    writeFileSync(join(dataHome, "app.kavrin.desktop", "transfers.json"), JSON.stringify(jobs(), null, 2));
    w = await openWindow(dataHome);
    const { s } = w;
    const button = await waitFor("the transfers button", () => s.find(byTestId("titlebar-transfers")), 30_000);
    await addBenchStyle(s);
    // The page at rest, for scale: the longest frame over one second with nothing to do.
    const idle0 = windowCpuMs();
    const [idle, idleFrames] = await s.executeAsync<[number, number]>(
      `const done = arguments[arguments.length - 1]; const f = []; let last = performance.now(); const end = last + 1000;
       const tick = (t) => { f.push(t - last); last = t; if (t < end) requestAnimationFrame(tick); else done([Math.max(...f), f.length]); };
       requestAnimationFrame(tick);`,
    );
    const idleWebCpu = (windowCpuMs().web - idle0.web) / idleFrames;
    const opens: number[] = [], openWorst: number[] = [], scrollWorst: number[] = [], drawnRows: number[] = [];
    const scrollWebCpu: number[] = [], scrollAppCpu: number[] = [], openWebCpu: number[] = [], clickScript: number[] = [];
    for (let r = 0; r < ROUNDS; r++) {
      // Frames are counted from before the click until the list has been drawn and has settled.
      await s.execute(
        `window.__kvFrames = []; window.__kvOn = true; let last = performance.now();
         const tick = (t) => { window.__kvFrames.push(t - last); last = t; if (window.__kvOn) requestAnimationFrame(tick); };
         requestAnimationFrame(tick); window.__kvClick = performance.now();`,
      );
      const open0 = windowCpuMs();
      // KAVRIN_BENCH_PAGE_CLICK=1: the click given inside the page instead of through WebDriver, whose
      // element click runs its own checks in the page first, to tell their cost from the opening's.
      if (process.env.KAVRIN_BENCH_PAGE_CLICK === "1")
        clickScript.push(
          await s.execute<number>(
            `const t = performance.now(); document.querySelector('[data-testid="titlebar-transfers"]').click(); return performance.now() - t;`,
          ),
        );
      else await s.click(button);
      const opened = await s.executeAsync<number>(
        `const done = arguments[arguments.length - 1];
         const check = () => { const l = document.querySelector('[data-testid="transfers-list"]');
           if (l && l.querySelector('[data-testid="transfer-row"]')) requestAnimationFrame(() => done(performance.now() - window.__kvClick)); else requestAnimationFrame(check); };
         check();`,
      );
      openWebCpu.push(windowCpuMs().web - open0.web);
      await new Promise((res) => setTimeout(res, 300));
      const openFrames = await s.execute<number[]>(`const f = window.__kvFrames; window.__kvFrames = []; return f;`);
      if (r === 0 && process.env.KAVRIN_BENCH_SHOT) {
        const dark = await s.execute<boolean>(`return document.documentElement.classList.contains('dark');`);
        const box = await s.execute<number[]>(`const r = document.querySelector('.k-popover').getBoundingClientRect(); return [r.left, r.top, r.width, r.height];`);
        for (const theme of ["light", "dark"]) {
          await s.executeAsync(
            `const done = arguments[arguments.length - 1]; document.documentElement.classList.toggle('dark', arguments[0] === 'dark');
             requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 200)));`,
            theme,
          );
          console.log(`${theme}: ${await screenshotRoot(`${process.env.KAVRIN_BENCH_SHOT}-${theme}`)}; the popover at ${box.map((x) => x.toFixed(0)).join(" ")}`);
        }
        await s.execute(`document.documentElement.classList.toggle('dark', arguments[0]); window.__kvFrames = [];`, dark);
      }
      drawnRows.push(await s.execute<number>(`return document.querySelectorAll('[data-testid="transfer-row"]').length;`));
      if (process.env.KAVRIN_BENCH_FRAMES === "1")
        console.log(`click at epoch ${await s.execute<number>("return performance.timeOrigin + window.__kvClick;")}; focus after opening: ${await s.execute<string>(`const a = document.activeElement; return a ? a.tagName + ' ' + (a.getAttribute('aria-label') ?? '') + ' ' + (a.closest('[data-testid="transfer-row"]')?.getAttribute('data-transfer-id') ?? a.className) : 'none';`)}`);
      // One step of a wheel's size every frame, down to the end of the list.
      const cpu0 = windowCpuMs();
      await s.executeAsync(
        `const done = arguments[arguments.length - 1];
         const l = document.querySelector('[data-testid="transfers-list"]').parentElement;
         const step = () => { l.scrollTop += 120; if (l.scrollTop + l.clientHeight >= l.scrollHeight - 1) setTimeout(done, 200); else requestAnimationFrame(step); };
         requestAnimationFrame(step);`,
      );
      const scrollFrames = await s.execute<number[]>(`window.__kvOn = false; const f = window.__kvFrames; window.__kvFrames = []; return f;`);
      const cpu1 = windowCpuMs();
      scrollWebCpu.push((cpu1.web - cpu0.web) / scrollFrames.length);
      scrollAppCpu.push((cpu1.app - cpu0.app) / scrollFrames.length);
      const lastLabel = await s.execute<string>(
        `const rows = document.querySelectorAll('[data-testid="transfer-row"]'); return rows[rows.length - 1]?.querySelector('.k-transfer-label')?.textContent ?? '';`,
      );
      if (lastLabel !== `file-${String(JOBS - 1).padStart(4, "0")}.bin`) throw new Error(`the list ends at ${lastLabel}`);
      opens.push(opened);
      openWorst.push(Math.max(...openFrames));
      scrollWorst.push(Math.max(...scrollFrames));
      if (process.env.KAVRIN_BENCH_FRAMES === "1")
        console.log(`round ${r}: ${scrollFrames.length} scroll frames; longest (index: ms) ${scrollFrames.map((f, i) => [i, f] as const).sort((a, b) => b[1] - a[1]).slice(0, 8).map(([i, f]) => `${i}: ${f.toFixed(0)}`).join(", ")}; open frames ${openFrames.map((f) => f.toFixed(0)).join(" ")}${clickScript.length ? `; click handler ${clickScript[clickScript.length - 1]!.toFixed(0)} ms` : ""}`);
      // Escape closes the popover; a first one may only close the tooltip of the focused control
      // (with a short list, which no scroll takes the pointer's row away from).
      await waitFor("the popover to close", async () => {
        await s.chord(["\uE00C"]);
        return (await s.findAll(byTestId("transfers-list"))).length === 0;
      });
    }
    const worst = Math.max(...openWorst, ...scrollWorst);
    console.log(
      `transfers popover, ${JOBS} jobs, ${ROUNDS} rounds: open ${median(opens).toFixed(0)} ms to the first rows drawn, ` +
        `longest frame while opening ${median(openWorst).toFixed(0)} ms, while scrolling ${median(scrollWorst).toFixed(0)} ms ` +
        `(worst ${worst.toFixed(0)} ms; bar: no frame over 50 ms: ${worst <= 50 ? "ok" : "NOT MET"}); rows drawn ${median(drawnRows)}; ` +
        `longest frame at rest ${idle.toFixed(0)} ms (web process CPU ${idleWebCpu.toFixed(1)} ms a frame); web process CPU from the click to the rows drawn ${median(openWebCpu).toFixed(0)} ms, a scroll frame: web process ${median(scrollWebCpu).toFixed(1)} ms, ` +
        `app ${median(scrollAppCpu).toFixed(1)} ms; ` +
        (clickScript.length ? `the page's click handler ${median(clickScript).toFixed(0)} ms; ` : "") +
        `load ${loadavg().map((x) => x.toFixed(1)).join(" ")}`,
    );
  });
});
