// The inventory sync at size, in the real window against the loopback cloud double: a copy of 2,000
// servers in 200 folders and 500 trusted host keys, all waiting to be pushed, meets its account at
// sign-in. Timed in the page from the run's start to its end (pull, push, pull), with the longest
// main-thread tasks (a 5 ms timer's late firings) during the run, and from the sign-in on (the dialog
// closing, the toasts). A second window does the same in
// paranoid mode, where every server is sealed on its way out. The reference is curl making the same
// three requests with the same records (what the double itself costs); the ratio is ours over it.
// Run through bench/window_sync.sh (not part of the e2e suite).
import assert from "node:assert/strict";
import { createHash, randomUUID } from "node:crypto";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { waitFor } from "../lib/harness.js";
import { byTestId } from "../lib/ui.js";
import { addBenchStyle, screenshotRoot } from "../lib/drawn.js";
import { descendants } from "../lib/procfs.js";
import { closeDevice, openDevice, signIn, startCloudDouble, type CloudDouble, type Device } from "../lib/cloud.js";
import { startKeyring, type Keyring } from "../lib/keyring.js";
import type { Session } from "../lib/webdriver.js";

const SERVERS = 2000;
const FOLDERS = 200;
const HOSTS = 500;
const PASSWORD = "a long bench password";
const load = () => loadavg().map((l) => l.toFixed(2)).join(" ");

type Rec = Record<string, unknown>;

function inventory(): { servers: Rec[]; folders: Rec[]; knownHosts: Rec[] } {
  const now = new Date().toISOString();
  const base = () => ({ id: randomUUID(), createdAt: now, updatedAt: now, revision: 1, deletedAt: null });
  const folders = Array.from({ length: FOLDERS }, (_, i) => ({ ...base(), name: `Folder ${i}`, parent: null, color: "", sortOrder: i }));
  const servers = Array.from({ length: SERVERS }, (_, i) => ({
    ...base(),
    label: `web-${i}`,
    host: `10.20.${i >> 8}.${i & 255}`,
    port: 22,
    username: "deploy",
    authMethod: "agent",
    secretCiphertext: "",
    metadataCiphertext: "",
    folder: folders[i % FOLDERS]!.id,
    jumpHost: null,
    tags: ["bench"],
    color: "",
    notes: `server number ${i}`,
    startPath: "",
    isFavorite: false,
    sortOrder: i,
    options: {},
    lastConnectedAt: null,
    connectionCount: 0,
    address: "",
  }));
  const knownHosts = Array.from({ length: HOSTS }, (_, i) => ({
    ...base(),
    host: `10.30.${i >> 8}.${i & 255}`,
    port: 22,
    keyType: "ssh-ed25519",
    fingerprint: "SHA256:" + createHash("sha256").update(`key ${i}`).digest("base64").replace(/=+$/, ""),
    publicKey: "",
    acceptedAt: now,
  }));
  return { servers, folders, knownHosts };
}

/** kavrin.json for a data folder: the inventory, every record dirty, never synced; the settings. */
function writeStore(data: string, inv: ReturnType<typeof inventory>, paranoidMode: boolean): void {
  const map = (list: Rec[]) => Object.fromEntries(list.map((r) => [r.id as string, r]));
  const state = {
    servers: map(inv.servers),
    folders: map(inv.folders),
    snippets: {},
    deployTargets: {},
    gitCheckouts: {},
    knownHosts: map(inv.knownHosts),
    ownerId: null,
    dirty: {
      servers: inv.servers.map((r) => r.id),
      folders: inv.folders.map((r) => r.id),
      snippets: [],
      deployTargets: [],
      gitCheckouts: [],
      knownHosts: inv.knownHosts.map((r) => r.id),
    },
    lastSyncAt: null,
    syncCursor: null,
  };
  const dir = join(data, "app.kavrin.desktop");
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, "kavrin.json"),
    JSON.stringify({
      "kavrin.inventory": JSON.stringify({ state, version: 0 }),
      "kavrin.settings": JSON.stringify({ state: { paranoidMode, deviceName: "bench" }, version: 2 }),
    }),
  );
}

const snake = (v: unknown): unknown =>
  Array.isArray(v)
    ? v.map(snake)
    : v && typeof v === "object"
      ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k.replace(/[A-Z]/g, (c) => "_" + c.toLowerCase()), k === "options" ? x : snake(x)]))
      : v;

async function api(cloud: CloudDouble, method: string, path: string, body?: unknown, token?: string): Promise<Rec> {
  const res = await fetch(cloud.origin + path, {
    method,
    headers: { "Content-Type": "application/json", ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  return text ? (JSON.parse(text) as Rec) : {};
}

/** curl's pull, push, pull of the same records for an account of its own; milliseconds. */
function curlExchange(cloud: CloudDouble, folder: string, token: string, inv: ReturnType<typeof inventory>): number {
  const body = join(folder, "push.json");
  writeFileSync(body, JSON.stringify(snake({ servers: inv.servers, folders: inv.folders, knownHosts: inv.knownHosts, snippets: [], deployTargets: [], gitCheckouts: [] })));
  const curl = (...args: string[]) => execFileSync("curl", ["-sS", "-o", "/dev/null", "-f", "-H", `Authorization: Bearer ${token}`, ...args]);
  const t0 = process.hrtime.bigint();
  curl(`${cloud.origin}/api/v1/sync/pull`);
  curl("-H", "Content-Type: application/json", "--data-binary", `@${body}`, `${cloud.origin}/api/v1/sync/push`);
  curl(`${cloud.origin}/api/v1/sync/pull`);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

/**
 * The page's thread as the kernel saw it: its time on a CPU and its time waiting for one
 * (/proc/<pid>/task/<tid>/schedstat), sampled every 2 ms. On a loaded machine a "long task" of the
 * page is often mostly waiting; this tells the two apart.
 */
class CpuWatch {
  private samples: [number, number, number][] = [];
  private timer: ReturnType<typeof setInterval>;
  constructor(private pid: number) {
    this.sample();
    this.timer = setInterval(() => this.sample(), 2);
  }
  private sample(): void {
    try {
      const [run, wait] = readFileSync(`/proc/${this.pid}/task/${this.pid}/schedstat`, "utf8").split(" ").map(Number);
      this.samples.push([performance.timeOrigin + performance.now(), run! / 1e6, wait! / 1e6]);
    } catch {
      /* the process ended */
    }
  }
  stop(): void {
    clearInterval(this.timer);
    this.sample();
  }
  /** Milliseconds run and waited between two epoch times (ms), from the samples around them. */
  between(from: number, to: number): { ran: number; waited: number } {
    const at = (t: number) => {
      let i = this.samples.findIndex((x) => x[0] >= t);
      if (i < 0) i = this.samples.length - 1;
      return this.samples[i]!;
    };
    const a = at(from), b = at(to);
    return { ran: b[1] - a[1], waited: b[2] - a[2] };
  }
}

/** The main thread of the window's web process (the page's thread). */
function pageProcess(driverPid: number): number | null {
  return descendants(driverPid, "WebKitWebProces")[0] ?? null;
}

interface PageFigures {
  timeline: string;
  /** Epoch milliseconds of the run's start and end, and the five longest tasks' [epoch start, length]. */
  span: [number, number];
  tasks: [number, number][];
  run: number;
  prepare: number;
  push: number;
  longest: number[];
  /** The longest tasks that overlap the run itself. */
  during: number[];
}

/** Watches the page from now: the sync's own spans and the longest late firings of a 5 ms timer. */
async function watch(s: Session): Promise<void> {
  await s.execute(`
    performance.clearMeasures();
    const w = (window.__syncBench = { gaps: [], last: performance.now(), trace: [] });
    w.timer = setInterval(() => {
      const t = performance.now();
      w.gaps.push([t - w.last - 5, w.last]);
      w.last = t;
    }, 5);`);
  if (TRACE) await s.execute(TRACE_PAGE);
}

const TRACE = process.env.KAVRIN_BENCH_TRACE === "1";
// KAVRIN_BENCH_TRACE=1: what the page did around its longest tasks, to tell what they are: its JSON
// work over 3 ms (the bridge's own copy of a call's arguments among it; the bridge object is frozen,
// so its calls cannot be watched themselves) and its DOM changes.
const TRACE_PAGE = `
  const note = (what, start) => window.__syncBench.trace.push([what, start, performance.now() - start]);
  if (!window.__syncTraced) {
    window.__syncTraced = true;
    for (const f of ["stringify", "parse"]) {
      const orig = JSON[f];
      JSON[f] = function (...a) {
        const t = performance.now();
        const r = orig.apply(this, a);
        if (performance.now() - t > 3) note("JSON." + f + " " + (f === "parse" ? a[0] : r).length + " chars", t);
        return r;
      };
    }
    new MutationObserver((list) => note("dom " + list.length, performance.now())).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    // Each frame's callbacks: a frame at the start of a long task with nothing of ours after it is the
    // page's own style, layout and painting.
    const frame = () => {
      note("frame", performance.now());
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  }`;

async function figures(s: Session): Promise<PageFigures> {
  return waitFor(
    "the sync's figures",
    () =>
      s.execute<PageFigures | null>(`
        // The run that pushed: in paranoid mode one may run first, before the vault opens, with nothing to send.
        const push = performance.getEntriesByName("kavrin.sync.push")[0];
        const run = push && performance.getEntriesByName("kavrin.sync.run").find((m) => m.startTime <= push.startTime && push.startTime <= m.startTime + m.duration);
        if (!run) return null;
        const w = window.__syncBench;
        clearInterval(w.timer);
        const m = (n) => performance.getEntriesByName(n).map((e) => e.duration).sort((a, b) => b - a)[0] ?? -1;
        const t0 = run.startTime;
        const at = (e) => \`\${e.name.replace("kavrin.sync.", "")} \${(e.startTime - t0).toFixed(0)}+\${e.duration.toFixed(0)}\`;
        return {
          span: [performance.timeOrigin + run.startTime, performance.timeOrigin + run.startTime + run.duration],
          run: run.duration,
          prepare: m("kavrin.sync.push.prepare"),
          push: m("kavrin.sync.push"),
          longest: w.gaps.sort((a, b) => b[0] - a[0]).slice(0, 5).map((g) => g[0]),
          during: w.gaps.filter((g) => g[1] < run.startTime + run.duration && g[1] + g[0] > run.startTime).slice(0, 3).map((g) => g[0]),
          tasks: w.gaps.slice(0, 5).map((g) => [performance.timeOrigin + g[1], g[0]]),
          // Where the longest tasks fall against the run's steps (ms from the run's start), to tell what they are.
          timeline: performance.getEntriesByType("measure").map(at).join(", ") + "; tasks " + w.gaps.slice(0, 5).map((g) => \`\${(g[1] - t0).toFixed(0)}+\${g[0].toFixed(0)}\`).join(", ") +
            (w.trace.length ? "\\n  around the longest: " + w.trace.filter((e) => e[1] + e[2] >= w.gaps[0][1] - 300 && e[1] <= w.gaps[0][1] + w.gaps[0][0] + 300).map((e) => \`\${e[0]} \${(e[1] - t0).toFixed(0)}+\${e[2].toFixed(0)}\`).join(", ") : "") +
            // Under the trace knob, every task over 50 ms with the spans and traced work inside it.
            (w.trace.length ? w.gaps.filter((g) => g[0] > 50).sort((a, b) => a[1] - b[1]).map((g) => {
              const at = (t) => t >= g[1] - 5 && t <= g[1] + g[0] + 5;
              const inside = (a, d) => at(a) || at(a + d) || (a <= g[1] && a + d >= g[1] + g[0] && d < g[0] + 50);
              const spans = performance.getEntriesByType("measure").filter((e) => inside(e.startTime, e.duration)).map((e) => e.name.replace("kavrin.sync.", "") + " " + (e.startTime - t0).toFixed(0) + "+" + e.duration.toFixed(0));
              const work = w.trace.filter((e) => inside(e[1], e[2])).map((e) => e[0] + " " + (e[1] - t0).toFixed(0) + "+" + e[2].toFixed(0));
              return "\\n  task " + (g[1] - t0).toFixed(0) + "+" + g[0].toFixed(0) + ": " + [...spans, ...work].join(", ");
            }).join("") : ""),
        };`),
    60_000,
  );
}

async function pulledCounts(cloud: CloudDouble, email: string, password: string): Promise<{ servers: number; folders: number; hosts: number; sealed: number; sample: string }> {
  const pair = await api(cloud, "POST", "/api/v1/auth/login", { email, password });
  const all = await api(cloud, "GET", "/api/v1/sync/pull", undefined, pair.access as string);
  const servers = all.servers as Rec[];
  return {
    servers: servers.length,
    folders: (all.folders as Rec[]).length,
    hosts: (all.known_hosts as Rec[]).length,
    sample: JSON.stringify(servers[0] ?? null).slice(0, 400),
    sealed: servers.filter((r) => typeof r.metadata_ciphertext === "string" && r.metadata_ciphertext.length > 0 && !String(r.label).startsWith("web-")).length,
  };
}

describe("a sync of 2,000 servers, 200 folders and 500 host keys", () => {
  const folder = mkdtempSync("/tmp/kavrin-bench-sync-");
  let cloud: CloudDouble;
  let device: Device | undefined;
  let keyring: Keyring | undefined;

  before(async () => {
    cloud = await startCloudDouble(folder);
  });
  after(async () => {
    await closeDevice(device);
    keyring?.stop();
    cloud?.stop();
    rmSync(folder, { recursive: true, force: true });
  });

  const only = process.env.KAVRIN_BENCH_ONLY;
  for (const paranoid of [false, true].filter((p) => !only || only === (p ? "paranoid" : "plain"))) {
    it(paranoid ? "in paranoid mode, sealing every server on the way" : "all dirty, at sign-in", async () => {
      const tag = paranoid ? "paranoid" : "plain";
      const email = `bench-${tag}@test.example`;
      await api(cloud, "POST", "/api/v1/auth/register", { email, password: PASSWORD, display_name: "Bench" });
      const inv = inventory();
      const data = mkdtempSync(join(folder, `${tag}-data-`));
      writeStore(data, inv, paranoid);
      await closeDevice(device);
      keyring?.stop();
      // Each round a fresh install: its own keyring, so no sign-in of an earlier round is found.
      keyring = await startKeyring();
      device = await openDevice(folder, tag, cloud.origin, { XDG_DATA_HOME: data, DBUS_SESSION_BUS_ADDRESS: keyring.address });
      const s = device.s;
      await waitFor("the servers loaded", async () => (await s.execute<string>(`return document.querySelector('[data-testid="servers-footer"]')?.innerText ?? '';`)).startsWith(`${SERVERS} servers`), 60_000);
      if (!paranoid) {
        // The list of 2,000 as drawn, half-way down, and how many rows that takes.
        await s.execute(`const b = document.querySelector('.k-servers-body'); b.scrollTop = b.scrollHeight / 2;`);
        await new Promise((r) => setTimeout(r, 500));
        const rows = await s.execute<number>(`return document.querySelectorAll('.k-server-row').length;`);
        console.log(`${tag}: ${rows} server rows drawn of ${SERVERS}; the display: ${await screenshotRoot("sync-bench-2000-servers")}`);
        await s.execute(`document.querySelector('.k-servers-body').scrollTop = 0;`);
      }
      // KAVRIN_BENCH_SYNC_PANEL=snippets (say): that sidebar panel instead of the servers list during the
      // sync, to tell the list's share of the page's work.
      const panel = process.env.KAVRIN_BENCH_SYNC_PANEL;
      await addBenchStyle(s);
      if (panel) await s.click(await s.find(byTestId(`rail-${panel}`)));
      // The machine's own baseline first: the same timer's late firings while the window idles.
      await watch(s);
      await new Promise((r) => setTimeout(r, 3000));
      const idle = await s.execute<number[]>("clearInterval(window.__syncBench.timer); return window.__syncBench.gaps.map((g) => g[0]).sort((a, b) => b - a).slice(0, 3);");
      await watch(s);
      const pagePid = pageProcess(device.driver.pid ?? 0);
      const cpu = pagePid ? new CpuWatch(pagePid) : null;
      await signIn(s, email, PASSWORD);
      const f = await figures(s);
      cpu?.stop();
      if (TRACE) console.log(`${tag}: the display after the sync: ${await screenshotRoot(`sync-bench-${tag}-after`)}`);
      const counts = await pulledCounts(cloud, email, PASSWORD);
      assert.equal(counts.servers, SERVERS);
      assert.equal(counts.folders, FOLDERS);
      assert.equal(counts.hosts, HOSTS);
      if (paranoid) assert.equal(counts.sealed, SERVERS, `every server sealed, with placeholders for its fields; one as the cloud holds it: ${counts.sample}`);

      const reference = await api(cloud, "POST", "/api/v1/auth/register", { email: `curl-${tag}@test.example`, password: PASSWORD, display_name: "Curl" });
      const ref = curlExchange(cloud, folder, reference.access as string, inventory());
      console.log(
        `${tag}: sync run ${f.run.toFixed(0)} ms (bar 3000), push ${f.push.toFixed(0)} ms of which preparing the records ${f.prepare.toFixed(0)} ms` +
          `${paranoid ? " (bar 1000 for sealing 2,000 servers)" : ""}; longest main-thread tasks during the run ${f.during.map((x) => x.toFixed(0)).join(", ")} ms (bar 100), ` +
          `from the sign-in to the end ${f.longest.map((x) => x.toFixed(0)).join(", ")} ms (idle window ${idle.map((x) => x.toFixed(0)).join(", ")} ms); ` +
          `curl's same three requests ${ref.toFixed(0)} ms, ratio ${(f.run / ref).toFixed(2)}; load ${load()}`,
      );
      console.log(`${tag} timeline: ${f.timeline}`);
      if (cpu) {
        const whole = cpu.between(f.span[0], f.span[1]);
        const each = f.tasks.map(([at, ms]) => {
          const c = cpu.between(at, at + ms);
          return `${ms.toFixed(0)} (on a CPU ${c.ran.toFixed(0)}, waiting for one ${c.waited.toFixed(0)})`;
        });
        console.log(`${tag} page thread: during the run on a CPU ${whole.ran.toFixed(0)} ms, waiting for one ${whole.waited.toFixed(0)} ms; longest tasks ${each.join(", ")} ms`);
        // For lining the tasks up with a profiler's samples (perf record -k realtime): epoch milliseconds.
        if (TRACE) console.log(`${tag} epoch: run ${f.span.map((t) => t.toFixed(0)).join("-")}; tasks ${f.tasks.map(([at, ms]) => `${at.toFixed(0)}+${ms.toFixed(0)}`).join(", ")}`);
      }
      if (paranoid) assert.ok(f.push < 1000, `paranoid push ${f.push} ms`);
      else assert.ok(f.run < 3000, `sync ${f.run} ms`);
    });
  }
});
