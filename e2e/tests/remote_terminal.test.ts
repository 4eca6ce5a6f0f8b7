// A remote terminal in the real window, against a loopback OpenSSH server started here: the shell of
// the session's tab takes typed commands, a split gives a second shell whose size reaches the server,
// and when the server goes away the tab waits with its output kept and brings both shells back once
// the server returns.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { waitFor } from "../lib/harness.js";
import { Sshd, TEST_PASSWORD, TEST_USER } from "../lib/sshd.js";
import { firstShell, rows, runAndSee, screen, see, terminalIds } from "../lib/terminal.js";
import type { Session } from "../lib/webdriver.js";
import { addServer, byTestId, connectRow, openSessionState, openWindow, trustHostKey, type Window } from "../lib/ui.js";

/** The rows the pane shows: what `stty size` must report as the terminal's height. */
async function paneRows(s: Session, terminalId: string): Promise<number> {
  return (await rows(s, terminalId)).length;
}

/** Runs `stty size` behind a marker and answers the size the server's pty has. */
async function sttySize(s: Session, terminalId: string, marker: string): Promise<{ rows: number; cols: number }> {
  const pattern = new RegExp(`${marker}=(\\d+) (\\d+)=end`);
  const shown = await runAndSee(s, terminalId, `echo ${marker}=$(stty size)=end`, pattern);
  const m = pattern.exec(shown) as RegExpExecArray;
  return { rows: Number(m[1]), cols: Number(m[2]) };
}

describe("a remote terminal in the window", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  let first = "";
  let second = "";

  before(async () => {
    server = await Sshd.start();
    w = await openWindow();
    s = w.s;
  });

  after(async () => {
    await w?.close();
    await server?.close();
  });

  it("types into the session's shell and a split beside it, each at its own size", async () => {
    await addServer(s, { label: "remote", host: "127.0.0.1", port: server.port, username: TEST_USER, password: TEST_PASSWORD });
    await connectRow(s, "remote");
    await trustHostKey(s);
    assert.equal((await openSessionState(s, "remote")).connection, "live");
    first = await firstShell(s, "the session's first shell");
    // The server's user, not the window's: the shell runs on the other side.
    await runAndSee(s, first, "echo $(whoami)-$((6*7))", `${TEST_USER}-42`);
    const whole = await sttySize(s, first, "whole");
    assert.equal(whole.rows, await paneRows(s, first));

    await s.click(await s.find(byTestId("terminal-split-right")));
    second = await waitFor("the second pane with its prompt", async () => {
      const ids = await terminalIds(s);
      const shown = await s.execute<number>(`return document.querySelectorAll('[data-testid="terminal-surface"]').length;`);
      return ids.length === 2 && shown === 2 && (await screen(s, ids[1])).includes("$") ? ids[1] : null;
    }, 30_000);
    await runAndSee(s, second, "echo second-$((2+3))", "second-5");
    const half = await sttySize(s, first, "half");
    assert.equal(half.rows, whole.rows);
    assert.ok(half.cols < whole.cols * 0.75, `the first pane narrowed from ${whole.cols} to ${half.cols} columns on the server`);
    assert.ok(!(await screen(s, second)).includes("half="), "input of one pane reached the other");
  });

  it("waits while the server is gone, keeps the output and brings both shells back", async () => {
    await server.stop();
    const down = await waitFor("the banner of a lost connection", async () => {
      const st = await openSessionState(s, "remote");
      return st.connection === "reconnecting" && /^Connection lost — next attempt in \d+ s\.$/.test(st.banner) ? st : null;
    }, 30_000);
    assert.match(down.status, /Reconnecting/i);
    const strip = await s.text(await s.find(byTestId("terminal-status")));
    assert.match(strip, /^Connection lost\. Waiting for the network — output stays in this terminal\./);
    await see(s, first, "the lost line in the first shell", "— connection lost — waiting for the network —");
    assert.ok((await screen(s, first)).includes(`${TEST_USER}-42`), "the output before the drop stays");

    await server.restart();
    // "Retry now" cuts the wait short instead of sitting out the backoff.
    await s.click(await s.find(byTestId("banner-retry")));
    await waitFor("the tab live again", async () => (await openSessionState(s, "remote")).connection === "live", 45_000);
    const [a, b] = await waitFor("both shells reattached", async () => {
      const ids = await terminalIds(s);
      return ids.length === 2 && !ids.includes(first) && !ids.includes(second) ? ids : null;
    }, 30_000);
    for (const id of [a, b]) await see(s, id, `the reconnected line in ${id}`, "— reconnected —");
    await runAndSee(s, a, "echo back-$((40+2))", "back-42");
    await runAndSee(s, b, "echo again-$((7*6))", "again-42");
    assert.ok((await screen(s, a)).includes("— connection lost —"), "the old output stays above the new shell");
  });
});
