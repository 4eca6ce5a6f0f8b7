// Connect time in the real window against OpenSSH's own client, same loopback sshd, same key, same
// run. Window: from the click on Connect to the shell's first prompt drawn in the terminal pane (and,
// on the way, to the session tab being live), timed inside the page. ssh: from spawning `ssh -tt` to
// its first shell prompt. Prints the medians, their ratio and the load.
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

interface WindowTimes {
  /** To the session tab being live. */
  live: number;
  /** To the shell's first prompt drawn in the terminal pane (xterm's rows show it). */
  prompt: number;
}

/** Clicks Connect on the row inside the page and times it until the pane shows the shell's prompt. */
async function windowConnect(s: Session, label: string): Promise<WindowTimes> {
  return s.executeAsync<WindowTimes>(
    `const done = arguments[arguments.length - 1];
     const row = [...document.querySelectorAll('.k-server-row')].find((r) => r.querySelector('.k-server-label')?.firstChild?.textContent === arguments[0]);
     const t0 = performance.now();
     let live = null;
     const check = () => {
       const w = document.querySelector('[data-testid="workspace"]');
       if (live === null && w && w.dataset.connectionState === 'live') live = performance.now() - t0;
       const rows = w?.querySelector('[data-testid="terminal-surface"] .xterm-rows');
       const text = rows ? [...rows.children].map((r) => r.textContent).join('').trimEnd() : '';
       if (live !== null && /[$#]$/.test(text)) { obs.disconnect(); done({ live, prompt: performance.now() - t0 }); }
     };
     const obs = new MutationObserver(check);
     obs.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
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
    const live = median(win.map((w) => w.live));
    const prompt = median(win.map((w) => w.prompt));
    const mo = median(ssh);
    console.log(`window, click to live tab, ms:         ${ms(win.map((w) => w.live))}`);
    console.log(`window, click to prompt in pane, ms:   ${ms(win.map((w) => w.prompt))}`);
    console.log(`ssh -tt to first prompt, ms:           ${ms(ssh)}`);
    console.log(
      `median to prompt: window ${prompt.toFixed(0)} ms, ssh ${mo.toFixed(0)} ms, ratio ${(prompt / mo).toFixed(2)} (bar 1.5); ` +
        `to live tab ${live.toFixed(0)} ms (${(live / mo).toFixed(2)}); load average ${loadavg().map((x) => x.toFixed(1)).join(" ")}`,
    );
  });
});
