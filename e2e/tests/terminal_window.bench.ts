// Whether the window keeps answering while a remote terminal floods it: `yes` runs in the shell of a
// session on a loopback sshd, and clicks on the home tab and back on the session tab are timed from
// the click event to the first frame that shows their effect (bar: 200 ms). The same clicks on the
// idle terminal first give the machine's own figure in the same run. Also reported: the output rate
// the pane took and the longest stall of the page's main thread while flooded, Ctrl+C on `yes` to the
// prompt drawn, and the rate at which a 64 MiB `cat` is drawn. Each renderer runs on a shell of its
// own (KAVRIN_BENCH_RENDERERS, "webgl,dom" by default); the DOM renderer is the same run's baseline.
// KAVRIN_BENCH_CSS: a style sheet added to the page, to see what a part of the drawing costs.
// Run through bench/window_terminal.sh (not part of the e2e suite).
import { chmodSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { connectedRig, type BenchRig } from "../lib/bench.js";
import { addBenchStyle } from "../lib/drawn.js";
import { waitFor } from "../lib/harness.js";
import { clickTakesEffect, CTRL_C, firstShell, RETURN, runAndSee, screen, terminalIds, typeInto, view, viewIn } from "../lib/terminal.js";
import type { Session } from "../lib/webdriver.js";

const ROUNDS = Number(process.env.KAVRIN_BENCH_ROUNDS ?? 10);
const BAR_MS = 200;
const CAT_BYTES = 64 * 1048576;

/** `size` bytes of printable lines of 20 to 119 characters. */
function textFile(size: number): Buffer {
  const block: string[] = [];
  let n = 0;
  let seed = 7;
  const rand = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff);
  while (n < 1048576) {
    const len = 20 + (rand() % 100);
    let line = "";
    for (let i = 0; i < len; i++) line += String.fromCharCode(33 + (rand() % 94));
    block.push(line);
    n += len + 1;
  }
  const one = Buffer.from(block.join("\n") + "\n");
  const out = Buffer.alloc(size);
  for (let at = 0; at < size; at += one.length) one.copy(out, at, 0, Math.min(one.length, size - at));
  return out;
}

/**
 * Arms a page-side timer: from the event of the next keydown of `key` (its own time stamp, taken when
 * the window system's event reached the web view) to the first frame whose cursor row reads `line`.
 */
async function armDrawnAfterKey(s: Session, terminalId: string, key: string, line: string): Promise<void> {
  await s.execute(
    `const [id, key, line] = arguments;
     window.__keyDrawn = null;
     const cursorRow = () => { const v = ${viewIn("id")}; return v && v.cursorRow >= 0 ? v.rows[v.cursorRow].trimEnd() : ""; };
     const onKey = (e) => {
       if (e.key !== key) return;
       document.removeEventListener("keydown", onKey, true);
       const at = e.timeStamp;
       // Where the cursor's row already reads as the prompt when the key is pressed, the prompt
       // counts once the row has read otherwise; elsewhere the first frame may show it (a quick
       // Ctrl+C has the prompt parsed before the page's next frame).
       let seen = cursorRow() !== line;
       const look = (t) => {
         if (!seen) seen = cursorRow() !== line;
         if (seen && cursorRow() === line) window.__keyDrawn = t - at;
         else requestAnimationFrame(look);
       };
       requestAnimationFrame(look);
     };
     document.addEventListener("keydown", onKey, true);`,
    terminalId,
    key,
    line,
  );
}

async function drawnAfterKey(s: Session, terminalId: string): Promise<number> {
  try {
    return await waitFor("the prompt drawn", () => s.execute<number | null>(`return window.__keyDrawn;`), 120_000);
  } catch (err) {
    // Whether output still reaches the page and the emulator still moves on, over two seconds.
    const before = await view(s, terminalId);
    const events = await s.execute<number>(
      `const b = window.__KAVRIN__; const sink = b.__emit; let n = 0;
       b.__emit = (event, payload) => { if (event === "terminal://data" && payload.terminalId === arguments[0]) n += 1; return sink(event, payload); };
       return new Promise((done) => setTimeout(() => { b.__emit = sink; done(n); }, 2000));`,
      terminalId,
    );
    const after = await view(s, terminalId);
    const errors = await s.execute<string[]>(`return window.__benchErrors ?? [];`);
    throw new Error(
      `${(err as Error).message}; the terminal shows ${JSON.stringify(after)}; ${events} output events in 2 s, ` +
        `its rows ${JSON.stringify(before.rows) === JSON.stringify(after.rows) ? "did not change" : "changed"}; the page's errors: ${JSON.stringify(errors)}`,
    );
  }
}

interface Stats {
  median: number;
  p90: number;
  max: number;
}

function stats(xs: number[]): Stats {
  const x = [...xs].sort((a, b) => a - b);
  return { median: x[Math.floor(x.length / 2)], p90: x[Math.min(x.length - 1, Math.floor(x.length * 0.9))], max: x[x.length - 1] };
}

const show = (s: Stats) => `median ${s.median.toFixed(0)} ms, p90 ${s.p90.toFixed(0)} ms, max ${s.max.toFixed(0)} ms`;

/** Both clicks, `ROUNDS` times: page-side times (click event to the frame that shows it). */
async function clicks(s: Session, sessionTab: string): Promise<number[]> {
  const page: number[] = [];
  for (let i = 0; i < ROUNDS; i++) {
    page.push((await clickTakesEffect(s, '[data-testid="tab-home"]', '[data-testid="welcome"]')).page);
    page.push((await clickTakesEffect(s, `[data-testid="${sessionTab}"]`, '[data-testid="terminal-pane"] .xterm')).page);
  }
  return page;
}

/**
 * Starts counting terminal output and main-thread stalls in the page, and the time no output event
 * was waiting for its parse (the pane idle, waiting on the core for more).
 */
async function startProbe(s: Session): Promise<void> {
  await s.execute(`
    const b = window.__KAVRIN__;
    const sink = b.__emit;
    const p = (window.__probe = { events: 0, base64: 0, gap: 0, since: performance.now(), stop: false, open: 0, idle: 0, idleSince: performance.now(), sink });
    const settled = () => {
      p.open -= 1;
      if (p.open === 0) p.idleSince = performance.now();
    };
    b.__emit = (event, payload) => {
      const r = sink(event, payload);
      if (event === "terminal://data") {
        p.events += 1;
        p.base64 += payload.data.length;
        if (p.open === 0) p.idle += performance.now() - p.idleSince;
        p.open += 1;
        Promise.resolve(r).then(settled, settled);
      }
      return r;
    };
    let last = performance.now();
    const tick = () => {
      const now = performance.now();
      p.gap = Math.max(p.gap, now - last);
      last = now;
      if (!p.stop) setTimeout(tick, 0);
    };
    tick();`);
}

async function readProbe(s: Session): Promise<{ events: number; mib: number; seconds: number; gap: number; idle: number }> {
  return s.execute(`
    const p = window.__probe;
    p.stop = true;
    window.__KAVRIN__.__emit = p.sink;
    const now = performance.now();
    const seconds = (now - p.since) / 1000;
    const idle = p.idle + (p.open === 0 ? now - p.idleSince : 0);
    return { events: p.events, mib: (p.base64 * 3) / 4 / 1048576, seconds, gap: p.gap, idle: idle / (now - p.since) };`);
}

interface Figures {
  renderer: string;
  idle: Stats;
  flooded: Stats;
  interrupt: Stats;
  catMibS: number;
  catClicks: Stats;
}

const load = () => loadavg().map((x) => x.toFixed(1)).join(" ");

/** Every phase on one shell: clicks idle and under `yes`, Ctrl+C on `yes`, a 64 MiB `cat`. */
async function measure(s: Session, term: string, sessionTab: string, file: string): Promise<Figures> {
  const { renderer } = await view(s, term);
  const tag = `[${renderer}]`;
  const idle = stats(await clicks(s, sessionTab));
  await typeInto(s, term, "yes kavrin-flood" + RETURN);
  await waitFor("the flood", async () => (await screen(s, term)).split("kavrin-flood").length > 10, 20_000);
  await startProbe(s);
  const flooded = stats(await clicks(s, sessionTab));
  const probe = await readProbe(s);
  console.log(`${tag} clicks on the idle terminal (${2 * ROUNDS}):  ${show(idle)}`);
  console.log(`${tag} clicks under yes (${2 * ROUNDS}):              ${show(flooded)}`);
  console.log(
    `${tag} under yes: ${probe.events} output events, ${(probe.mib / probe.seconds).toFixed(1)} MiB/s into the pane, ` +
      `${(probe.events / probe.seconds).toFixed(0)} events/s; no output waiting ${(probe.idle * 100).toFixed(0)} % of the time; ` +
      `longest main-thread stall ${probe.gap.toFixed(0)} ms; load average ${load()}`,
  );
  // Ctrl+C ends the flood: from the key's event in the page to the first frame that draws the prompt.
  await typeInto(s, term, CTRL_C);
  await waitFor("the prompt after the flood", async () => /\$ $/.test((await screen(s, term)).trimEnd() + " "), 60_000);
  await runAndSee(s, term, "PS1='[kv-$((6*7))] '", "[kv-42]");
  const interrupts: number[] = [];
  for (let i = 0; i < ROUNDS; i++) {
    await typeInto(s, term, "yes kavrin-flood" + RETURN);
    await waitFor("the flood", async () => (await screen(s, term)).split("kavrin-flood").length > 10, 20_000);
    // Long enough for every queue on the way to fill.
    await new Promise((r) => setTimeout(r, 1500));
    await armDrawnAfterKey(s, term, "c", "[kv-42]");
    await typeInto(s, term, CTRL_C);
    interrupts.push(await drawnAfterKey(s, term));
  }
  const interrupt = stats(interrupts);
  console.log(`${tag} Ctrl+C under yes to the prompt drawn (${ROUNDS}): ${show(interrupt)} (bars: median 500 ms, max 1000 ms); load average ${load()}`);

  // cat of a 64 MiB text file: from Enter to the prompt drawn again, clicks timed while it runs.
  await typeInto(s, term, `cat ${file}`);
  await armDrawnAfterKey(s, term, "Enter", "[kv-42]");
  await typeInto(s, term, RETURN);
  const during: number[] = [];
  while (!(await s.execute<boolean>(`return window.__keyDrawn !== null;`))) {
    during.push((await clickTakesEffect(s, '[data-testid="tab-home"]', '[data-testid="welcome"]')).page);
    during.push((await clickTakesEffect(s, `[data-testid="${sessionTab}"]`, '[data-testid="terminal-pane"] .xterm')).page);
  }
  const catMs = await drawnAfterKey(s, term);
  const catClicks = stats(during.length ? during : [0]);
  const catMibS = CAT_BYTES / 1048576 / (catMs / 1000);
  console.log(
    `${tag} cat of ${CAT_BYTES / 1048576} MiB drawn in ${(catMs / 1000).toFixed(2)} s: ${catMibS.toFixed(1)} MiB/s ` +
      `(bar 10 MiB/s); clicks meanwhile (${during.length}): ${show(catClicks)} (bar ${BAR_MS} ms); load average ${load()}`,
  );
  return { renderer, idle, flooded, interrupt, catMibS, catClicks };
}

// The renderers to compare, each on a shell of its own opened with the page's renderer preference set.
const RENDERERS = (process.env.KAVRIN_BENCH_RENDERERS ?? "webgl,dom").split(",").filter(Boolean);

describe("window under terminal output", () => {
  let rig: BenchRig | undefined;

  after(async () => {
    await rig?.close();
  });

  // The cat alone takes half a minute at the DOM renderer's rate: longer than the runner's default limit.
  it("clicks, Ctrl+C and a large cat in a remote terminal, per renderer", { timeout: 1_800_000 }, async () => {
    rig = await connectedRig("bench");
    const s = rig.w.s;
    await addBenchStyle(s);
    // The page's uncaught errors, reported when a step times out.
    await s.execute(`window.__benchErrors = [];
      window.addEventListener("error", (e) => window.__benchErrors.push(String(e.message) + " at " + e.filename + ":" + e.lineno + ":" + e.colno + " " + (e.error && e.error.stack || "")));
      window.addEventListener("unhandledrejection", (e) => window.__benchErrors.push("rejection: " + String(e.reason && (e.reason.stack || e.reason))));`);
    const sessionTab = await s.execute<string>(`return document.querySelector('[data-testid^="session-tab-"]').getAttribute("data-testid");`);
    // The session's first shell opened with nothing stored: the renderer the page picks itself.
    const shell = await firstShell(s);
    const own = (await view(s, shell)).renderer;
    console.log(`the page's own choice of renderer in this web view: ${own}`);
    chmodSync(rig.tmp, 0o755);
    const file = join(rig.tmp, "big.txt");
    writeFileSync(file, textFile(CAT_BYTES), { mode: 0o644 });

    const figures: Figures[] = [];
    for (const wanted of RENDERERS) {
      await s.execute(`localStorage.setItem("kavrin.terminalRenderer", arguments[0]);`, wanted);
      const before = await terminalIds(s);
      await s.click(await s.find('[data-testid="terminal-new"]'));
      const term = await waitFor(`a shell for ${wanted}`, async () => {
        const ids = (await terminalIds(s)).filter((id) => !before.includes(id));
        return ids.length === 1 && (await screen(s, ids[0])).includes("$") ? ids[0] : null;
      }, 30_000);
      await runAndSee(s, term, "echo ready-$((6*7))", "ready-42");
      figures.push(await measure(s, term, sessionTab, file));
    }
    await s.execute(`localStorage.removeItem("kavrin.terminalRenderer");`);

    const base = figures.find((f) => f.renderer === "dom");
    console.log(`\n| renderer | cat 64 MiB | vs DOM | clicks during cat (median / p90) | Ctrl+C → prompt (median / max) | clicks under yes (median / max) |`);
    console.log(`|---|---|---|---|---|---|`);
    for (const f of figures) {
      const ratio = base ? (f.catMibS / base.catMibS).toFixed(2) : "—";
      console.log(
        `| ${f.renderer} | ${f.catMibS.toFixed(1)} MiB/s | ${ratio} | ${f.catClicks.median.toFixed(0)} / ${f.catClicks.p90.toFixed(0)} ms | ` +
          `${f.interrupt.median.toFixed(0)} / ${f.interrupt.max.toFixed(0)} ms | ${f.flooded.median.toFixed(0)} / ${f.flooded.max.toFixed(0)} ms |`,
      );
    }
    console.log(`bars: cat ≥ 10 MiB/s, clicks ≤ ${BAR_MS} ms, Ctrl+C median ≤ 500 ms and max ≤ 1000 ms; load average ${load()}`);
  });
});
