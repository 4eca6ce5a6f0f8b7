// The transfers popover holding 1,000 jobs (restored from transfers.json at start, as after a
// restart with a long queue left): from the click on the title bar's button to the list drawn, and
// a scroll through the whole list one step a frame. Every frame's length is taken in the page
// (requestAnimationFrame); the bar is no frame over 50 ms. Prints the medians over the rounds and
// the worst frame. Run through bench/window_transfers.sh (not in the suite). KAVRIN_BENCH_ROUNDS (5);
// KAVRIN_BENCH_CSS: a style sheet added to the page, to see what a part of the drawing costs.
import { mkdirSync, writeFileSync, mkdtempSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { waitFor } from "../lib/harness.js";
import { byTestId, openWindow, type Window } from "../lib/ui.js";

const ROUNDS = Number(process.env.KAVRIN_BENCH_ROUNDS ?? 5);
const JOBS = 1000;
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
    // To see what one part of the drawing costs: a style sheet added to the page first.
    if (process.env.KAVRIN_BENCH_CSS)
      await s.execute(`const st = document.createElement('style'); st.textContent = arguments[0]; document.head.appendChild(st);`, process.env.KAVRIN_BENCH_CSS);
    // The page at rest, for scale: the longest frame over one second with nothing to do.
    const idle = await s.executeAsync<number>(
      `const done = arguments[arguments.length - 1]; const f = []; let last = performance.now(); const end = last + 1000;
       const tick = (t) => { f.push(t - last); last = t; if (t < end) requestAnimationFrame(tick); else done(Math.max(...f)); };
       requestAnimationFrame(tick);`,
    );
    const opens: number[] = [], openWorst: number[] = [], scrollWorst: number[] = [], drawnRows: number[] = [];
    for (let r = 0; r < ROUNDS; r++) {
      // Frames are counted from before the click until the list has been drawn and has settled.
      await s.execute(
        `window.__kvFrames = []; window.__kvOn = true; let last = performance.now();
         const tick = (t) => { window.__kvFrames.push(t - last); last = t; if (window.__kvOn) requestAnimationFrame(tick); };
         requestAnimationFrame(tick); window.__kvClick = performance.now();`,
      );
      await s.click(button);
      const opened = await s.executeAsync<number>(
        `const done = arguments[arguments.length - 1];
         const check = () => { const l = document.querySelector('[data-testid="transfers-list"]');
           if (l && l.querySelector('[data-testid="transfer-row"]')) requestAnimationFrame(() => done(performance.now() - window.__kvClick)); else requestAnimationFrame(check); };
         check();`,
      );
      await new Promise((res) => setTimeout(res, 300));
      const openFrames = await s.execute<number[]>(`const f = window.__kvFrames; window.__kvFrames = []; return f;`);
      drawnRows.push(await s.execute<number>(`return document.querySelectorAll('[data-testid="transfer-row"]').length;`));
      // One step of a wheel's size every frame, down to the end of the list.
      await s.executeAsync(
        `const done = arguments[arguments.length - 1];
         const l = document.querySelector('[data-testid="transfers-list"]').parentElement;
         const step = () => { l.scrollTop += 120; if (l.scrollTop + l.clientHeight >= l.scrollHeight - 1) setTimeout(done, 200); else requestAnimationFrame(step); };
         requestAnimationFrame(step);`,
      );
      const scrollFrames = await s.execute<number[]>(`window.__kvOn = false; const f = window.__kvFrames; window.__kvFrames = []; return f;`);
      const lastLabel = await s.execute<string>(
        `const rows = document.querySelectorAll('[data-testid="transfer-row"]'); return rows[rows.length - 1]?.querySelector('.k-transfer-label')?.textContent ?? '';`,
      );
      if (lastLabel !== `file-${String(JOBS - 1).padStart(4, "0")}.bin`) throw new Error(`the list ends at ${lastLabel}`);
      opens.push(opened);
      openWorst.push(Math.max(...openFrames));
      scrollWorst.push(Math.max(...scrollFrames));
      await s.chord(["\uE00C"]); // Escape closes the popover
      await waitFor("the popover to close", async () => (await s.findAll(byTestId("transfers-list"))).length === 0);
    }
    const worst = Math.max(...openWorst, ...scrollWorst);
    console.log(
      `transfers popover, ${JOBS} jobs, ${ROUNDS} rounds: open ${median(opens).toFixed(0)} ms to the first rows drawn, ` +
        `longest frame while opening ${median(openWorst).toFixed(0)} ms, while scrolling ${median(scrollWorst).toFixed(0)} ms ` +
        `(worst ${worst.toFixed(0)} ms; bar: no frame over 50 ms: ${worst <= 50 ? "ok" : "NOT MET"}); rows drawn ${median(drawnRows)}; ` +
        `longest frame at rest ${idle.toFixed(0)} ms; ` +
        `load ${loadavg().map((x) => x.toFixed(1)).join(" ")}`,
    );
  });
});
