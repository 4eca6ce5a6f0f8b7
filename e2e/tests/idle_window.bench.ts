// What an idle window costs: the CPU of each of its processes from /proc over 20 s (KAVRIN_BENCH_IDLE_S),
// on the welcome screen, with one session of a loopback sshd connected and its terminal idle, and
// with ten sessions open (the last one shown). Bars: one session, the web process under 2 % of a core
// and the core under 1 % (the sampler's 2 s tick included); ten sessions, the web process under 5 %.
// The reference in the same run: OpenSSH's own client holding an idle session to the same server.
// Run through bench/window_idle.sh (composited and not; not part of the e2e suite).
import { spawn } from "node:child_process";
import { after, describe, it } from "node:test";
import { connectedRig, type BenchRig } from "../lib/bench.js";
import { screenshotRoot } from "../lib/drawn.js";
import { waitFor } from "../lib/harness.js";
import { cpuOver, windowProcesses } from "../lib/idle.js";
import { TEST_USER } from "../lib/sshd.js";
import { firstShell, runAndSee } from "../lib/terminal.js";
import { addServer, connectRow, openSessionState, sessionTabs } from "../lib/ui.js";

const IDLE_MS = Number(process.env.KAVRIN_BENCH_IDLE_S ?? 20) * 1000;
const SESSIONS = 10;
// The cursor's blink comes to rest 10 s after the last key or output; a sample's drawing settles too.
const SETTLE_MS = 11_500;
const BARS = { one: { web: 2, core: 1 }, ten: { web: 5 } };

// The test process sees the KAVRIN_BENCH_* variables only (e2e/run), so the script names the mode there too.
const mode = process.env.KAVRIN_BENCH_COMPOSITED === "1" ? "composited" : "not composited";
const pct = (v: number) => `${v.toFixed(2)} %`;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe(`an idle window (${mode})`, () => {
  let rig: BenchRig | undefined;
  after(async () => {
    await rig?.close();
  });

  it("stays under its bars, beside an idle OpenSSH client", async () => {
    rig = await connectedRig("idle-1");
    const s = rig.w.s;
    const pids = windowProcesses(rig.w.driver.pid!);
    const terminal = await firstShell(s);
    await runAndSee(s, terminal, "echo ready-$((6*7))", /ready-42/);

    // OpenSSH's client on an idle session to the same server, measured over the same spans.
    const ssh = spawn(
      "ssh",
      ["-tt", "-i", rig.key.path, "-p", String(rig.sshd.port), "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", `${TEST_USER}@127.0.0.1`],
      { stdio: ["pipe", "ignore", "ignore"] },
    );
    try {
      await sleep(SETTLE_MS);
      const one = await cpuOver({ ...pids, ssh: ssh.pid! }, IDLE_MS);
      console.log(`${mode}: one session, terminal idle, ${IDLE_MS / 1000} s: web ${pct(one.web!)} (bar ${BARS.one.web} %), core ${pct(one.core!)} (bar ${BARS.one.core} %); OpenSSH ssh ${pct(one.ssh!)}`);
      console.log(`root screenshot: ${await screenshotRoot(`idle-bench-one-${mode.replace(" ", "-")}`)}`);

      for (let i = 2; i <= SESSIONS; i++) {
        const label = `idle-${i}`;
        await addServer(s, { label, host: "127.0.0.1", port: rig.sshd.port, username: TEST_USER, keyFile: rig.key.path });
        await connectRow(s, label);
        await openSessionState(s, label);
      }
      await waitFor(`${SESSIONS} session tabs`, async () => (await sessionTabs(s)).length >= SESSIONS, 60_000);
      await sleep(SETTLE_MS);
      const ten = await cpuOver({ ...pids, ssh: ssh.pid! }, IDLE_MS);
      console.log(`${mode}: ${SESSIONS} sessions, the last shown, ${IDLE_MS / 1000} s: web ${pct(ten.web!)} (bar ${BARS.ten.web} %), core ${pct(ten.core!)}; OpenSSH ssh ${pct(ten.ssh!)}`);
      console.log(`root screenshot: ${await screenshotRoot(`idle-bench-ten-${mode.replace(" ", "-")}`)}`);
      const held = one.web! < BARS.one.web && one.core! < BARS.one.core && ten.web! < BARS.ten.web;
      console.log(`${mode}: bars ${held ? "held" : "NOT held"}`);
    } finally {
      ssh.kill("SIGTERM");
    }
  });

  it("on the welcome screen", async () => {
    await rig?.close();
    rig = undefined;
    const { openWindow } = await import("../lib/ui.js");
    const w = await openWindow();
    try {
      await sleep(3_000);
      const c = await cpuOver(windowProcesses(w.driver.pid!), IDLE_MS);
      console.log(`${mode}: welcome screen, ${IDLE_MS / 1000} s: web ${pct(c.web!)}, core ${pct(c.core!)}`);
    } finally {
      await w.close();
    }
  });
});
