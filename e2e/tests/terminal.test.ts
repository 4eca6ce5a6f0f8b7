// Terminals in the real window: a local shell opens from the servers panel, takes typed commands and
// shows their output, splits into two panes that both take input, records to an asciinema v2 file
// through the save dialog, opens the command history, keeps the window responsive under `yes`, and
// scrolls back with the wheel and selects with the mouse, also while output floods in.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { screenshotRoot } from "../lib/drawn.js";
import { Driver, waitFor } from "../lib/harness.js";
import { clickTakesEffect, CTRL_C, RETURN, rows, runAndSee, screen, terminalIds, typeInto, view } from "../lib/terminal.js";
import { pageOrigin, xdotool } from "../lib/x11.js";
import type { Session } from "../lib/webdriver.js";

const run = promisify(execFile);

describe("terminals in the window", () => {
  let driver: Driver;
  let s: Session;
  const home = process.env.HOME ?? "";

  before(async () => {
    driver = await Driver.start();
    s = await driver.session();
    await waitFor("the servers panel", () => s.find('[data-testid="server-row-local"]'), 30_000);
  });

  after(async () => {
    await s?.close().catch(() => {});
    driver?.stop();
  });

  it("opens a local shell, splits it, types into both, records a cast file and shows the history", async () => {
    await s.click(await s.find('[data-testid="server-row-local"]'));
    const [first] = await waitFor("the first terminal", async () => {
      const ids = await terminalIds(s);
      return ids.length === 1 && (await screen(s, ids[0])).trim() ? ids : null;
    }, 30_000);
    await runAndSee(s, first, "echo kavrin-$((6*7))", "kavrin-42");

    await s.click(await s.find('[data-testid="terminal-split-right"]'));
    const second = await waitFor("the second pane", async () => {
      const ids = await terminalIds(s);
      const visible = await s.execute<number>(`return document.querySelectorAll('[data-testid="terminal-surface"]').length;`);
      return ids.length === 2 && visible === 2 && (await screen(s, ids[1])).trim() ? ids[1] : null;
    }, 30_000);
    await runAndSee(s, second, "echo second-$((2+3))", "second-5");
    await runAndSee(s, first, "echo first-$((3+4))", "first-7");
    assert.ok(!(await screen(s, second)).includes("first-7"), "input of one pane reached the other");

    // Record the second pane: it is active again after a click into it.
    await s.click(await s.find(`[data-testid="terminal-surface"][data-terminal-id="${second}"]`));
    await s.click(await s.find('[data-testid="terminal-record"]'));
    await runAndSee(s, second, "echo rec-$((40+2))", "rec-42");
    await s.click(await s.find('[data-testid="terminal-record"]'));
    // The save dialog proposes a file in the home folder; Enter accepts it.
    const { stdout } = await run("xdotool", ["search", "--sync", "--name", "Save session recording"], { timeout: 20_000 });
    const win = stdout.trim().split("\n")[0];
    await run("xdotool", ["windowfocus", "--sync", win]);
    await run("xdotool", ["key", "--clearmodifiers", "Return"]);
    const cast = await waitFor("the cast file", async () => readdirSync(home).find((f) => f.endsWith(".cast")), 20_000);
    assert.match(cast, /^[\w.-]+-\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.cast$/);
    const lines = readFileSync(join(home, cast), "utf8").trimEnd().split("\n").map((l) => JSON.parse(l));
    const [head, ...events] = lines;
    assert.equal(head.version, 2);
    assert.ok(head.width > 0 && head.height > 0 && Number.isInteger(head.timestamp));
    assert.deepEqual(head.env, { TERM: "xterm-256color", SHELL: "/bin/bash" });
    for (const e of events) assert.ok(Array.isArray(e) && typeof e[0] === "number" && e[1] === "o" && typeof e[2] === "string");
    assert.ok(events.map((e) => e[2]).join("").includes("rec-42"), "the recorded output");

    await s.click(await s.find('[data-testid="terminal-history"]'));
    await waitFor("the history dialog", () => s.find('[data-testid="history-dialog"]'));
    const rows = await waitFor("the typed commands", async () => {
      const text = await s.text(await s.find('[data-testid="history-list"]'));
      return text.includes("echo second-$((2+3))") ? text : null;
    });
    assert.ok(rows.includes("echo kavrin-$((6*7))"));
    await s.execute(`document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));`);
    await waitFor("the history dialog to close", async () => (await s.findAll('[data-testid="history-dialog"]')).length === 0);
  });

  it("answers clicks on the session tabs while `yes` floods a terminal", async () => {
    const [first] = await terminalIds(s);
    const sessionTab = await s.execute<string>(
      `return document.querySelector('[data-testid^="session-tab-"]').getAttribute("data-testid");`,
    );
    const clicks = async (what: string) => {
      const runs: { driver: number; page: number }[] = [];
      for (let i = 0; i < 4; i++) {
        runs.push(await clickTakesEffect(s, '[data-testid="tab-home"]', '[data-testid="welcome"]'));
        runs.push(await clickTakesEffect(s, `[data-testid="${sessionTab}"]`, '[data-testid="terminal-pane"] .xterm'));
      }
      const stat = (v: number[]) => {
        const x = [...v].sort((a, b) => a - b);
        return `median ${x[Math.floor(x.length / 2)].toFixed(0)} ms, max ${x[x.length - 1].toFixed(0)} ms`;
      };
      console.log(
        `session tab clicks ${what} (${runs.length}): in the page ${stat(runs.map((r) => r.page))}; around WebDriver ${stat(runs.map((r) => r.driver))}`,
      );
    };
    // The same clicks on an idle terminal first, as the machine's own baseline.
    await clicks("idle");
    await typeInto(s, first, "yes kavrin-flood" + RETURN);
    await waitFor("the flood", async () => (await screen(s, first)).split("kavrin-flood").length > 10, 20_000);
    await clicks("under yes");
    // Ctrl+C ends the flood and the prompt comes back.
    await typeInto(s, first, CTRL_C);
    await runAndSee(s, first, "echo done-$((5*5))", "done-25");
  });

  it("scrolls back with the wheel, draws the scrollbar where the view is and selects with the mouse, also during a flood", async () => {
    const [first] = await terminalIds(s);
    const surface = `[data-testid="terminal-surface"][data-terminal-id="${first}"]`;
    // The pane's box and its scrollbar's slider as drawn, in page pixels.
    const boxes = () =>
      s.execute<{ pane: DOMRect; track: DOMRect; slider: DOMRect; selected: number }>(
        `const root = document.querySelector(arguments[0] + ' .xterm');
         const box = (e) => e.getBoundingClientRect().toJSON();
         return { pane: box(root.querySelector('.xterm-screen')), track: box(root.querySelector('.scrollbar.vertical')),
                  slider: box(root.querySelector('.scrollbar.vertical .slider')),
                  selected: root.querySelectorAll('.xterm-selection div').length };`,
        surface,
      );
    const origin = await pageOrigin(s);
    const at = (x: number, y: number) => [String(Math.round(origin.x + x)), String(Math.round(origin.y + y))];
    const wheelUp = async (notches: number) => {
      const b = await boxes();
      await xdotool("mousemove", "--sync", ...at(b.pane.x + b.pane.width / 2, b.pane.y + b.pane.height / 2), "click", "--repeat", String(notches), "--delay", "30", "4");
    };
    const numbers = (shown: string[]) => shown.filter((r) => r !== "").map(Number);
    const consecutive = (shown: string[]) => numbers(shown).every((n, i, all) => i === 0 || n === all[i - 1] + 1);
    /** The rows once the view has left the cursor behind (scrolled back), without trailing blanks. */
    const scrolledBack = (what: string) =>
      waitFor(what, async () => {
        const v = await view(s, first);
        return v.cursorRow === -1 ? v.rows.map((r) => r.trimEnd()) : null;
      });

    // 300 lines after the scrollback is cleared (the earlier flood filled it), then the prompt: a
    // short buffer, so that a few notches of the wheel move the slider visibly.
    await typeInto(s, first, "clear; seq 1 $((3*100))" + RETURN);
    await waitFor("the last line and the prompt", async () => {
      const v = await view(s, first);
      return v.cursorRow > 0 && v.rows[v.cursorRow - 1].trimEnd() === "300" && /[$#]$/.test(v.rows[v.cursorRow].trimEnd());
    }, 30_000);
    let b = await boxes();
    assert.ok(Math.abs(b.slider.y + b.slider.height - (b.track.y + b.track.height)) <= 2, `the slider stands at the bottom: ${JSON.stringify(b)}`);

    await wheelUp(5);
    const back = await scrolledBack("the view scrolled back");
    const shown = numbers(back);
    assert.ok(shown.length > 3 && consecutive(back), `consecutive lines: ${back.join("|")}`);
    assert.ok(shown[shown.length - 1] < 300, `an earlier part of the output: ${back.join("|")}`);
    b = await waitFor("the slider off the bottom", async () => {
      const now = await boxes();
      return now.slider.y + now.slider.height < now.track.y + now.track.height - 2 ? now : null;
    });

    // A drag across the top row selects it; a click elsewhere clears it.
    const rowY = b.pane.y + b.pane.height / (back.length * 2);
    await xdotool("mousemove", "--sync", ...at(b.pane.x + 8, rowY), "mousedown", "1");
    await xdotool("mousemove", "--sync", ...at(b.pane.x + b.pane.width * 0.4, rowY), "mousemove", "--sync", ...at(b.pane.x + b.pane.width * 0.5, rowY), "mouseup", "1");
    await waitFor("the selection drawn", async () => (await boxes()).selected > 0);
    await xdotool("mousemove", "--sync", ...at(b.pane.x + b.pane.width / 2, b.pane.y + b.pane.height - 4), "click", "1");
    await waitFor("the selection cleared", async () => (await boxes()).selected === 0);

    // A flood of numbered lines: the wheel takes the view back while output keeps coming (it holds
    // only as long as those lines stay in the scrollback, which a flood soon trims), and typing
    // brings it back to the prompt.
    await typeInto(s, first, "seq 1 $((100*1000*1000))" + RETURN);
    await waitFor("the flood", async () => numbers(await rows(s, first)).some((n) => n > 10000), 20_000);
    await wheelUp(3);
    const inFlood = await scrolledBack("the view scrolled back in the flood");
    await screenshotRoot("terminal-scrolled-back-during-flood");
    assert.ok(consecutive(inFlood), `consecutive lines: ${inFlood.join("|")}`);
    await typeInto(s, first, CTRL_C);
    await runAndSee(s, first, "echo ok-$((2*21))", "ok-42");
    assert.notEqual((await view(s, first)).cursorRow, -1, "the view is back at the prompt");
  });
});
