// Connect time in the real window against OpenSSH's own client, same loopback sshd, same key, same
// run. Window: from the click on Connect to the session tab being live, timed inside the page. ssh:
// from spawning `ssh -tt` to its first shell prompt. Prints the medians, their ratio and the load.
// Run through bench/window_connect.sh (not part of the e2e suite).
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { waitFor } from "../lib/harness.js";
import { makeKey, Sshd, TEST_USER } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { addServer, byTestId, connectRow, openSessionState, openWindow, trustHostKey, type Window } from "../lib/ui.js";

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

/** Clicks Connect on the row inside the page and times it until the workspace is live. */
async function windowConnect(s: Session, label: string): Promise<number> {
  return s.executeAsync<number>(
    `const done = arguments[arguments.length - 1];
     const row = [...document.querySelectorAll('.k-server-row')].find((r) => r.querySelector('.k-server-label')?.firstChild?.textContent === arguments[0]);
     const t0 = performance.now();
     const check = () => {
       const w = document.querySelector('[data-testid="workspace"]');
       if (w && w.dataset.connectionState === 'live') { obs.disconnect(); done(performance.now() - t0); }
     };
     const obs = new MutationObserver(check);
     obs.observe(document.body, { subtree: true, childList: true, attributes: true });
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
  const tmp = mkdtempSync("/tmp/kavrin-bench-connect-");
  let w: Window | undefined;
  let sshd: Sshd | undefined;

  after(async () => {
    await w?.close();
    await sshd?.close();
    rmSync(tmp, { recursive: true, force: true });
  });

  it("window versus ssh", async () => {
    sshd = await Sshd.start({ passwordAuth: false });
    const key = makeKey(tmp, "id_ed25519");
    sshd.authorize(TEST_USER, key);
    w = await openWindow();
    const s = w.s;
    await addServer(s, { label: "bench", host: "127.0.0.1", port: sshd.port, username: TEST_USER, keyFile: key.path });
    await connectRow(s, "bench");
    await trustHostKey(s);
    await openSessionState(s, "bench");
    await disconnectAll(s);

    const knownHosts = join(tmp, "known_hosts");
    await sshToPrompt(key.path, sshd.port, knownHosts); // trusts the key; not timed
    const win: number[] = [];
    const ssh: number[] = [];
    for (let i = 0; i < ROUNDS; i++) {
      ssh.push(await sshToPrompt(key.path, sshd.port, knownHosts));
      win.push(await windowConnect(s, "bench"));
      await disconnectAll(s);
    }
    const mw = median(win);
    const mo = median(ssh);
    console.log(`window connect (click to live tab), ms: ${win.map((x) => x.toFixed(0)).join(" ")}`);
    console.log(`ssh to first prompt, ms:             ${ssh.map((x) => x.toFixed(0)).join(" ")}`);
    console.log(`median window ${mw.toFixed(0)} ms, ssh ${mo.toFixed(0)} ms, ratio ${(mw / mo).toFixed(2)} (bar 1.5); load average ${loadavg().map((x) => x.toFixed(1)).join(" ")}`);
  });
});
