// Where typed keys land, with key presses and clicks that come from the X server as a user's do, in a
// session of a loopback OpenSSH server: a shell opened with Ctrl+Shift+T while a split is drawn is the
// one drawn and the one typed into; a click on the empty part of the file list takes the file keys to
// the files, and none of them reaches the shell, until a click on the terminal pane gives them back.
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { connectLoopback, KEY, keysOnRow, paneOf, row, serverFolder } from "../lib/files.js";
import { screenshotRoot } from "../lib/drawn.js";
import { waitFor } from "../lib/harness.js";
import { Sshd } from "../lib/sshd.js";
import { cursorLine, runAndSee, screen, see, shownTerminals, terminalIds } from "../lib/terminal.js";
import { byTestId, openWindow, type Window } from "../lib/ui.js";
import type { Session } from "../lib/webdriver.js";
import { clickAt, findWindow, focusWindow, pageOrigin, pressKeys, typeKeys } from "../lib/x11.js";

const surface = (id: string) => `[data-testid="terminal-surface"][data-terminal-id="${id}"]`;

/** The shell's process id on the server, as the shell itself reports it. */
async function shellPid(s: Session, terminalId: string): Promise<number> {
  const shown = await runAndSee(s, terminalId, "echo pid=$$=", /pid=(\d+)=/);
  return Number((/pid=(\d+)=/.exec(shown) as RegExpExecArray)[1]);
}

/** A point of the page, as a fraction of the element's box. */
function pointIn(s: Session, css: string, fx = 0.5, fy = 0.5): Promise<{ x: number; y: number }> {
  return s.execute<{ x: number; y: number }>(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
     return { x: r.left + r.width * arguments[1], y: r.top + r.height * arguments[2] };`,
    css,
    fx,
    fy,
  );
}

/** The element holding the page's keyboard focus, described by where it sits. */
function focusHolder(s: Session): Promise<{ inFilePane: string | null; inTerminal: string | null }> {
  return s.execute(
    `const el = document.activeElement;
     return { inFilePane: el?.closest("[data-file-pane]")?.getAttribute("data-file-pane") ?? null,
              inTerminal: el?.closest('[data-testid="terminal-surface"]')?.getAttribute("data-terminal-id") ?? null };`,
  );
}

describe("keyboard focus between the panes", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  let win: { id: number };
  let origin = { x: 0, y: 0 };
  const marker = `/tmp/kavrin-focus-${process.pid}`;
  const folder = `kavrin-focus-${process.pid}`;
  let remoteDir = "";

  const click = async (p: { x: number; y: number }) => clickAt(origin.x + p.x, origin.y + p.y);
  const snapshot = (name: string) => screenshotRoot(`terminal_focus-${name}`);

  before(async () => {
    server = await Sshd.start();
    remoteDir = serverFolder(folder, { "a.txt": "a\n", "b.txt": "bb\n" });
    w = await openWindow();
    s = w.s;
    await connectLoopback(s, "focus", server);
    win = await waitFor("the window", () => findWindow("Kavrin").catch(() => null), 20_000);
    await focusWindow(win.id);
    origin = await pageOrigin(s);
  });

  after(async () => {
    await w?.close();
    await server?.close();
    rmSync(marker, { force: true });
    if (remoteDir) rmSync(remoteDir, { recursive: true, force: true });
  });

  it("shows, focuses and types into the shell that Ctrl+Shift+T opens from a split", async () => {
    const [first] = await waitFor("the session's first shell", async () => {
      const ids = await terminalIds(s);
      return ids.length === 1 && (await screen(s, ids[0])).includes("$") ? ids : null;
    }, 30_000);
    const pid1 = await shellPid(s, first);
    await s.click(await s.find(byTestId("terminal-split-right")));
    const second = await waitFor("the split's second shell", async () => {
      const ids = await terminalIds(s);
      return ids.length === 2 && (await shownTerminals(s)).length === 2 && (await screen(s, ids[1])).includes("$") ? ids[1] : null;
    }, 30_000);
    const pid2 = await shellPid(s, second);
    assert.equal((await focusHolder(s)).inTerminal, second);

    await pressKeys("ctrl+shift+t");
    const third = await waitFor("a third tab, marked active", () =>
      s.execute<string | null>(`const t = document.querySelectorAll('[data-testid="terminal-tab"]');
        return t.length === 3 && t[2].getAttribute("aria-selected") === "true" ? t[2].getAttribute("data-terminal-id") : null;`), 30_000);
    // Whatever is drawn once the new shell's prompt had time to arrive is what the user sees.
    await waitFor("the new shell's prompt", async () => (await screen(s, third)).includes("$"), 20_000).catch(() => null);
    rmSync(marker, { force: true });
    await typeKeys(`echo $$ > ${marker}`);
    await pressKeys("Return");
    const writer = await waitFor("the marker on the server", async () => Number(readFileSync(marker, "utf8").trim()) || null, 20_000);
    await snapshot("new-shell");

    assert.notEqual(writer, pid2, "the keys went to Shell 2 of the split, not to the new shell");
    assert.notEqual(writer, pid1, "the keys went to Shell 1");
    assert.deepEqual(await shownTerminals(s), [third], "only the new shell is drawn");
    assert.equal((await focusHolder(s)).inTerminal, third);
    assert.ok((await screen(s, third)).includes(marker), "the typed line is drawn in the new shell");
    assert.equal(writer, await shellPid(s, third), "the shell that ran the typed line is the one drawn");
  });

  it("takes F5, F2, Delete, Enter and Ctrl+A to the file list after a click on its empty part, and back to the shell from the terminal pane", async () => {
    await keysOnRow(s, "remote", folder, KEY.enter);
    await row(s, "remote", "b.txt");
    const [shell] = await shownTerminals(s);
    // The shell holds the focus, from a click into it.
    await click(await pointIn(s, `${surface(shell)} .xterm-screen`));
    await waitFor("the shell to hold the focus", async () => (await focusHolder(s)).inTerminal === shell);
    const prompt = await cursorLine(s, shell);
    assert.match(prompt, /\$$/);
    const drawn = await screen(s, shell);

    const list = `${paneOf("remote")} [data-testid="file-list"]`;
    const box = await s.execute<{ left: number; width: number; rowsEnd: number; bottom: number }>(
      `const l = document.querySelector(arguments[0]).getBoundingClientRect();
       const r = document.querySelector(arguments[0] + " .k-fp-rows").getBoundingClientRect();
       return { left: l.left, width: l.width, rowsEnd: r.bottom, bottom: l.bottom };`,
      list,
    );
    assert.ok(box.bottom - box.rowsEnd > 40, "the list has an empty part below its rows");
    await click({ x: box.left + box.width / 2, y: (box.rowsEnd + box.bottom) / 2 });
    await s.execute("window.__kvSamePage = true;");
    await pressKeys("F5", "F2", "Delete", "Return", "ctrl+a");

    // The files took Ctrl+A: both rows selected.
    const footer = await waitFor("both rows selected", async () => {
      const t = await s.text(await s.find(`${paneOf("remote")} ${byTestId("file-pane-footer")}`));
      return t.startsWith("2 selected") ? t : null;
    }).catch(async () => s.text(await s.find(`${paneOf("remote")} ${byTestId("file-pane-footer")}`)));
    // A key that reached the shell is echoed well within this.
    await new Promise((r) => setTimeout(r, 1000));
    await snapshot("file-keys");
    assert.equal(await cursorLine(s, shell), prompt, "the shell's line got keys meant for the files");
    assert.equal(await screen(s, shell), drawn, "the shell drew something after keys meant for the files");
    assert.match(footer, /^2 selected/);
    assert.equal((await focusHolder(s)).inFilePane, "remote");
    assert.equal(await s.execute("return window.__kvSamePage === true;"), true, "F5 reloaded the page");

    // A click on the empty part of the terminal pane's tab strip gives the keys back to the shell
    // shown, and its command runs on a clean line: no stray key is left before it.
    await click(await pointIn(s, `${byTestId("terminal-pane")} [role="tablist"]`, 0.85, 0.5));
    await waitFor("the shell to hold the focus again", async () => (await focusHolder(s)).inTerminal === shell);
    await typeKeys("echo clean-$((6*7))");
    await pressKeys("Return");
    const shown = await see(s, shell, "the clean command's output", /clean-42/);
    assert.ok(!/command not found|No such file/.test(shown), `the shell ran a damaged line: ${shown.slice(-300)}`);
  });
});
