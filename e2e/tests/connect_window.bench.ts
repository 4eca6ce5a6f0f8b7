// Connect time in the real window against OpenSSH's own client, same loopback sshd, same key, same
// run. Window: from the click on Connect to the shell's first prompt drawn in the terminal pane, timed
// inside the page, with the phases on the way: the connect answered, the session tab live, the shell
// opened, its first output in the page. ssh: from spawning `ssh -tt` to its first shell prompt.
// Prints every round, the medians, their ratio and the load.
// Run through bench/window_connect.sh (not part of the e2e suite).
import { spawn } from "node:child_process";
import { loadavg } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { connectedRig, type BenchRig } from "../lib/bench.js";
import { waitFor } from "../lib/harness.js";
import { TEST_USER } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { byTestId } from "../lib/ui.js";

const ROUNDS = Number(process.env.KAVRIN_BENCH_ROUNDS ?? 7);
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** Milliseconds from spawning ssh to the first prompt it prints. */
function sshToPrompt(key: string, port: number, knownHosts: string): Promise<number> {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(
      "ssh",
      ["-tt", "-i", key, "-p", String(port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new", "-o", `UserKnownHostsFile=${knownHosts}`, "-F", "/dev/null", `${TEST_USER}@127.0.0.1`],
      { stdio: ["pipe", "pipe", "pipe"] },
    );
    let out = "";
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`ssh printed no prompt: ${out}`));
    }, 20_000);
    child.stdout.on("data", (d: Buffer) => {
      out += d.toString();
      if (/[$#] $/.test(out.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, ""))) {
        const ms = Number(process.hrtime.bigint() - started) / 1e6;
        clearTimeout(timer);
        child.kill("SIGKILL");
        resolve(ms);
      }
    });
    child.once("error", reject);
  });
}

/** Milliseconds after the click. */
interface WindowTimes {
  /** ssh_connect answered (the page's mark). */
  connected: number;
  /** The session tab is live. */
  live: number;
  /** terminal_open answered (the page's mark). */
  shell: number;
  /** The shell's first output reached the page. */
  output: number;
  /** The shell's first prompt is drawn in the terminal pane (the emulator's rows show it). */
  prompt: number;
}

const PHASES: (keyof WindowTimes)[] = ["connected", "live", "shell", "output", "prompt"];

/** Clicks Connect on the row inside the page and times it until the pane shows the shell's prompt. */
async function windowConnect(s: Session, label: string): Promise<WindowTimes> {
  return s.executeAsync<WindowTimes>(
    `const done = arguments[arguments.length - 1];
     const row = [...document.querySelectorAll('.k-server-row')].find((r) => r.querySelector('.k-server-label')?.firstChild?.textContent === arguments[0]);
     const marks = ['kavrin:connected', 'kavrin:shell-opened'];
     for (const m of marks) performance.clearMarks(m);
     const t0 = performance.now();
     // The bridge's event sink can be swapped (its invoke cannot): wrapped, it sees the first output.
     const bridge = window.__KAVRIN__;
     const sink = bridge.__emit;
     let output = null;
     bridge.__emit = function (event, payload) {
       if (output === null && event === 'terminal://data') output = performance.now() - t0;
       return sink.call(bridge, event, payload);
     };
     const mark = (name) => (performance.getEntriesByName(name, 'mark')[0]?.startTime ?? NaN) - t0;
     let live = null;
     const check = () => {
       const w = document.querySelector('[data-testid="workspace"]');
       if (live === null && w && w.dataset.connectionState === 'live') live = performance.now() - t0;
       // A canvas renderer changes no element as it draws: the emulator's view tells what it shows.
       const view = w?.querySelector('[data-testid="terminal-surface"] [data-terminal]')?.kavrinView?.();
       const text = view ? view.rows.join('').trimEnd() : '';
       if (live !== null && /[$#]$/.test(text)) {
         const prompt = performance.now() - t0;
         finished = true;
         obs.disconnect();
         bridge.__emit = sink;
         done({ connected: mark(marks[0]), live, shell: mark(marks[1]), output: output ?? NaN, prompt });
       }
     };
     let finished = false;
     const obs = new MutationObserver(check);
     obs.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
     const frame = () => { if (!finished) { check(); if (!finished) requestAnimationFrame(frame); } };
     requestAnimationFrame(frame);
     row.querySelector('.k-server-connect').click();`,
    label,
  );
}

async function disconnectAll(s: Session): Promise<void> {
  await s.execute(`for (const b of document.querySelectorAll('[data-testid^="session-tab-"] .k-tab-close')) b.click();`);
  await waitFor("no session tabs", async () => (await s.findAll('[data-testid^="session-tab-"]')).length === 0);
  await s.click(await s.find(byTestId("tab-home")));
}

describe("connect time", () => {
  let rig: BenchRig | undefined;

  after(async () => {
    await rig?.close();
  });

  it("window versus ssh", async () => {
    rig = await connectedRig("bench");
    const { s } = rig.w;
    const { key, sshd } = rig;
    await disconnectAll(s);

    const knownHosts = join(rig.tmp, "known_hosts");
    await sshToPrompt(key.path, sshd.port, knownHosts); // trusts the key; not timed
    const win: WindowTimes[] = [];
    const ssh: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      ssh.push(await sshToPrompt(key.path, sshd.port, knownHosts));
      win.push(await windowConnect(s, "bench"));
      await disconnectAll(s);
    }
    const ms = (xs: number[]) => xs.map((x) => x.toFixed(0)).join(" ");
    const phases = (w: WindowTimes) => PHASES.map((p) => `${p} ${w[p].toFixed(0)}`).join(", ");
    for (const [i, w] of win.entries()) console.log(`round ${i + 1}, ms after the click: ${phases(w)}; ssh ${ssh[i].toFixed(0)}`);
    const med = Object.fromEntries(PHASES.map((p) => [p, median(win.map((w) => w[p]))])) as unknown as WindowTimes;
    const mo = median(ssh);
    console.log(`window, click to prompt in pane, ms:   ${ms(win.map((w) => w.prompt))}`);
    console.log(`ssh -tt to first prompt, ms:           ${ms(ssh)}`);
    console.log(`window medians, ms: ${phases(med)}`);
    console.log(
      `median to prompt: window ${med.prompt.toFixed(0)} ms, ssh ${mo.toFixed(0)} ms, ratio ${(med.prompt / mo).toFixed(2)} (bar 1.5); ` +
        `to live tab ${med.live.toFixed(0)} ms (${(med.live / mo).toFixed(2)}); load average ${loadavg().map((x) => x.toFixed(1)).join(" ")}`,
    );
  });
});
