// An idle window does no work of its own: with a session of a loopback OpenSSH server connected and
// its terminal idle, and on the home tab with that session behind it, the page runs no frame loop:
// it asks for (almost) no animation frames and runs no endless animation (a blinking cursor's CSS
// animation is sampled every frame) once the cursor's blink has come to rest. Either loop would
// draw, and cost a good share of a core, while nothing changes.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { connectedRig, type BenchRig } from "../lib/bench.js";
import { screenshotRoot } from "../lib/drawn.js";
import { countFrames, cpuOver, framesRequested, windowProcesses } from "../lib/idle.js";
import { waitFor } from "../lib/harness.js";
import { runAndSee, screen, terminalIds } from "../lib/terminal.js";
import { byTestId } from "../lib/ui.js";
import { findWindow, focusWindow, pressKeys, typeKeys } from "../lib/x11.js";

// Two of the sampler's ticks.
const IDLE_MS = 4_000;
// A frame loop asks 60 times a second; a blink or a sample drawn now and then asks a few times.
const MOST_FRAMES = 8;
// The cursor blinks for 10 s after the last key or output (features/terminal/cursorBlink.ts).
const BLINK_REST_MS = 10_000;

describe("an idle window", () => {
  let rig: BenchRig;

  before(async () => {
    rig = await connectedRig("idle");
  });
  after(async () => {
    await rig?.close();
  });

  async function idleFrames(what: string, settle: number): Promise<void> {
    const s = rig.w.s;
    // What just happened (a connect, a command's output, the cursor's blink) comes to rest first.
    await new Promise((r) => setTimeout(r, settle));
    await countFrames(s);
    // Each transition or CSS animation that starts: it draws a frame loop for its length.
    await s.execute(`
      window.__kvEased = [];
      if (!window.__kvEasedOn) {
        window.__kvEasedOn = true;
        const note = (e) => window.__kvEased.push((e.propertyName || e.animationName) + " on " + e.target.tagName.toLowerCase() + "." + String(e.target.className).trim().split(/\\s+/).join("."));
        document.addEventListener("transitionrun", note, true);
        document.addEventListener("animationstart", note, true);
      }`);
    const cpu = await cpuOver(windowProcesses(rig.w.driver.pid!), IDLE_MS);
    const frames = await framesRequested(s);
    const eased = await s.execute<string[]>("return [...new Set(window.__kvEased)];");
    const endless = await s.execute<string[]>(
      `return document.getAnimations()
         .filter((a) => a.playState === "running" && a.effect && a.effect.getComputedTiming().iterations === Infinity)
         .map((a) => { const t = a.effect.target; return (a.animationName || "animation") + " on " + (t ? t.tagName.toLowerCase() + "." + String(t.className).trim().split(/\\s+/).join(".") : "?"); });`,
    );
    console.log(
      `${what}: ${frames.total} frames asked for in ${IDLE_MS} ms, endless animations ${JSON.stringify(endless)}, eased ${JSON.stringify(eased)}; ` +
        `CPU web ${cpu.web!.toFixed(1)} %, core ${cpu.core!.toFixed(1)} %`,
    );
    assert.ok(frames.total <= MOST_FRAMES, `${what}: ${frames.total} frames asked for in ${IDLE_MS} ms of idle, by ${JSON.stringify(frames.by, null, 1)}`);
    assert.deepEqual(endless, [], `${what}: endless animations run`);
    assert.deepEqual(eased, [], `${what}: transitions or animations started while idle`);
  }

  it("with a connected session and its terminal idle, the page asks for no frame loop", async () => {
    const s = rig.w.s;
    const [terminalId] = await waitFor("the session's terminal", async () => ((await terminalIds(s)).length ? terminalIds(s) : null));
    await runAndSee(s, terminalId!, "echo idle-$((6*7))", /idle-42/);
    // The status bar draws samples (its meters), not "Collecting…".
    await waitFor("the status bar's samples", () => s.find(byTestId("metrics-history-open")), 30_000);
    console.log(`root screenshot: ${await screenshotRoot("idle_window-session")}`);
    await idleFrames("one session, terminal idle", BLINK_REST_MS + 1_500);
    // At rest the terminal still takes the keys a hand types, through the X server, the first one too.
    await focusWindow((await findWindow("Kavrin")).id);
    await typeKeys("echo back-$((6*7))");
    await pressKeys("Return");
    await waitFor("the typed command's output", async () => /back-42/.test(await screen(s, terminalId!)), 20_000);
  });

  it("on the home tab with the session open behind it, the page asks for no frame loop", async () => {
    const s = rig.w.s;
    await s.click(await s.find(byTestId("tab-home")));
    await idleFrames("home tab, one session open", 1_500);
  });
});
