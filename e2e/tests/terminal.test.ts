// Terminals in the real window: a local shell opens from the servers panel, takes typed commands and
// shows their output, splits into two panes that both take input, records to an asciinema v2 file
// through the save dialog, opens the command history, and keeps the window responsive under `yes`.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { Driver, waitFor } from "../lib/harness.js";
import { clickTakesEffect, CTRL_C, RETURN, runAndSee, screen, terminalIds, typeInto } from "../lib/terminal.js";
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
});
