// Ctrl+C on a flood in the real window: `yes` fills a remote terminal (a loopback OpenSSH server and a
// window connected to it by key, as the benches set them up), Ctrl+C is typed with real keys, the
// prompt comes back drawn in the pane and a typed command answers in it. What is drawn is checked,
// not how long it took: bench/window_terminal.sh times it.
import assert from "node:assert/strict";
import { after, describe, it } from "node:test";
import { connectedRig, type BenchRig } from "../lib/bench.js";
import { screenshotRoot } from "../lib/drawn.js";
import { waitFor } from "../lib/harness.js";
import { CTRL_C, cursorLine, firstShell, RETURN, rows, runAndSee, see, typeInto } from "../lib/terminal.js";

describe("Ctrl+C on a flood in a remote terminal", () => {
  let rig: BenchRig | undefined;

  after(async () => {
    await rig?.close();
  });

  it("stops `yes`, draws the prompt and answers the next command", async () => {
    rig = await connectedRig("flood");
    const s = rig.w.s;
    const term = await firstShell(s);
    // A prompt whose text only the shell's expansion makes: never in the flood or in a typed line.
    await runAndSee(s, term, "PS1='[kv-$((6*7))] '", "[kv-42]");

    await typeInto(s, term, "yes kavrin-flood" + RETURN);
    await waitFor("the flood filling the pane", async () => {
      const r = await rows(s, term);
      return r.filter((line) => line === "kavrin-flood").length > r.length / 2 ? r : null;
    }, 20_000);

    await typeInto(s, term, CTRL_C);
    await waitFor("the prompt drawn after Ctrl+C", async () => (await cursorLine(s, term)) === "[kv-42]", 60_000);

    await typeInto(s, term, "echo ok");
    await see(s, term, "the typed command on the prompt", "[kv-42] echo ok");
    await typeInto(s, term, RETURN);
    const answered = await waitFor("the answer drawn under the command", async () => {
      const r = await rows(s, term);
      const at = r.lastIndexOf("[kv-42] echo ok");
      return at >= 0 && r[at + 1] === "ok" && r[at + 2] === "[kv-42]" ? r : null;
    }, 20_000);
    assert.ok(!answered.slice(answered.lastIndexOf("[kv-42] echo ok")).includes("kavrin-flood"), "the flood went on after Ctrl+C");
    await screenshotRoot("terminal-interrupt-after-ctrl-c");
  });
});
