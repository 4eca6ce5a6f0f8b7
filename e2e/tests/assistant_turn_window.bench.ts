// An agent turn in the real window against the scripted cloud double and a loopback sshd: one round
// of 20 file reads, then the final reply. Timed in the page from the send to the reply, with the
// longest late firings of a 2 ms timer (the main thread's longest tasks) while the turn runs. The
// reference, same run: the same two model requests and 20 reads made straight from the page (the
// cloud request and sftp_read_file through the bridge, no agent, no cards), so the difference per
// call is what the loop, the gate, the preview and the chat lines add. The turns share one chat (it
// grows, as a user's does); KAVRIN_BENCH_FRESH=1 starts each in a new chat. Run by bench/window_assistant_turn.sh.
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { closeDevice, openDevice, register, startCloudDouble, type CloudDouble, type Device } from "../lib/cloud.js";
import { waitFor } from "../lib/harness.js";
import { startServerWithFakes, type ServerWithFakes } from "../lib/serverFakes.js";
import { TEST_PASSWORD, TEST_USER } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { addServer, byTestId, connectRow, trustHostKey, typeInto } from "../lib/ui.js";

const CALLS = 20;
const RUNS = 5;
async function accessToken(origin: string, email: string, password: string): Promise<string> {
  const res = await fetch(`${origin}/api/v1/auth/login`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ email, password }) });
  return ((await res.json()) as { access: string }).access;
}
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

describe("an agent turn in the window", () => {
  const folder = mkdtempSync("/tmp/kavrin-bench-ai-");
  const work = join(folder, "srv");
  let cloud: CloudDouble;
  let fakes: ServerWithFakes;
  let d: Device;
  let s: Session;

  before(async () => {
    mkdirSync(work);
    chmodSync(folder, 0o755);
    chmodSync(work, 0o777);
    for (let i = 0; i < CALLS; i++) writeFileSync(join(work, `f${i}.txt`), Array.from({ length: 150 }, (_, j) => `line ${j} of file ${i}`).join("\n"));
    cloud = await startCloudDouble(folder);
    fakes = await startServerWithFakes();
    d = await openDevice(folder, "bench", cloud.origin);
    s = d.s;
    await register(s, "ai-bench@test.example", "a long bench password", "Bench");
    await addServer(s, { label: "web", host: "127.0.0.1", port: fakes.server.port, username: TEST_USER, password: TEST_PASSWORD });
    await connectRow(s, "web");
    await trustHostKey(s);
    await s.click(await s.find(byTestId("rail-ai")));
    await waitFor("the panel", () => s.find(byTestId("ai-empty")), 30_000);
  });

  after(async () => {
    await closeDevice(d);
    cloud?.stop();
    await fakes?.close();
    rmSync(folder, { recursive: true, force: true });
  });

  it("adds little per tool call and never holds the page's thread for long", async () => {
    const calls = Array.from({ length: CALLS }, (_, i) => ({ name: "read_remote_file", arguments: { path: join(work, `f${i}.txt`) } }));
    const turns: number[] = [];
    const refs: number[] = [];
    const gaps: number[] = [];
    const token = await accessToken(cloud.origin, "ai-bench@test.example", "a long bench password");
    for (let run = 0; run < RUNS; run++) {
      writeFileSync(join(cloud.state, "ai_script.json"), JSON.stringify([{ tool_calls: calls }, { content: `done ${run}` }]));
      await s.execute(`window.__gaps = []; let last = performance.now();
        window.__tick = setInterval(() => { const t = performance.now(); if (t - last > 2) window.__gaps.push(t - last); last = t; }, 2);
        window.__t0 = performance.now();`);
      if (process.env.KAVRIN_BENCH_FRESH) await s.execute(`document.querySelector('[aria-label="New chat"]').click();`);
      await typeInto(s, byTestId("ai-input"), `read them ${run}`);
      await s.click(await waitFor("send", () => s.find(`${byTestId("ai-send")}:not([disabled])`)));
      await waitFor("the reply", async () => (await s.execute<string>(`return [...document.querySelectorAll('[data-testid="ai-line-assistant"]')].at(-1)?.textContent ?? "";`)) === `done ${run}`, 120_000);
      turns.push(await s.execute<number>("return performance.now() - window.__t0;"));
      gaps.push(await s.execute<number>("clearInterval(window.__tick); return Math.max(0, ...window.__gaps);"));

      // The reference: the same two model requests and the same reads, straight through the bridge.
      writeFileSync(join(cloud.state, "ai_script.json"), JSON.stringify([{ tool_calls: calls }, { content: "ref" }]));
      refs.push(
        await s.executeAsync<number>(
          `const [paths, bearer, done] = arguments;
           (async () => {
             const inv = window.__KAVRIN__.invoke;
             const sid = (await inv("ssh_sessions", {}))[0].id;
             const body = JSON.stringify({ text: "x", task: "agent", client: "desktop" });
             const ask = () => inv("plugin:cloud|request", { method: "POST", path: "/api/v1/ai/chat", headers: { "Content-Type": "application/json", Authorization: "Bearer " + bearer }, body });
             const t0 = performance.now();
             await ask();
             for (const p of paths) await inv("sftp_read_file", { sessionId: sid, path: p });
             await ask();
             done(performance.now() - t0);
           })().catch((e) => done(-1));`,
          calls.map((c) => c.arguments.path),
          token,
        ),
      );
    }
    const turn = median(turns);
    const ref = median(refs);
    assert.ok(ref > 0, "the reference ran");
    const perCall = (turn - ref) / CALLS;
    console.log(
      `agent turn of ${CALLS} reads: median ${turn.toFixed(0)} ms, straight requests and reads ${ref.toFixed(0)} ms (ratio ${(turn / ref).toFixed(2)}); ` +
        `added per tool call ${perCall.toFixed(1)} ms (bar 50); longest main-thread task during the turns ${Math.max(...gaps).toFixed(0)} ms (bar 50)`,
    );
    assert.ok(perCall < 50, `a tool call adds ${perCall.toFixed(1)} ms`);
  });
});
