// The window's own features on a real session of a loopback OpenSSH server: a snippet with
// placeholders run from the palette into the server's shell, and the quit guard holding the window
// while a file of that server has unsaved edits in the editor.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { waitFor } from "../lib/harness.js";
import { Sshd, TEST_PASSWORD, TEST_USER } from "../lib/sshd.js";
import { screen } from "../lib/terminal.js";
import type { Session } from "../lib/webdriver.js";
import { addServer, byTestId, clickButton, connectRow, openSessionState, openWindow, trustHostKey, type Window } from "../lib/ui.js";

const KEY = { enter: "\uE007", ctrl: "\uE009", end: "\uE010" };

const dialogCount = (s: Session, id: string) => s.execute<number>(`return document.querySelectorAll('[data-testid="${id}"]').length;`);
const windowGone = (s: Session) => s.execute("return 1;").then(() => false, () => true);

/** The open prompt's title, description, field label and confirm button, once it asks for `label`. */
async function promptFor(s: Session, label: string): Promise<{ title: string; description: string; confirm: string }> {
  return waitFor(`the prompt for ${label}`, () =>
    s.execute<{ title: string; description: string; confirm: string } | null>(
      `const d = document.querySelector('[data-testid="prompt-dialog"]');
       if (!d || d.querySelector('label')?.textContent?.trim() !== arguments[0]) return null;
       const buttons = [...d.querySelectorAll('button')].map((b) => b.textContent.trim()).filter(Boolean);
       return { title: d.querySelector('.k-dialog-title')?.textContent ?? '', description: d.querySelector('.k-dialog-description')?.textContent ?? '',
                confirm: buttons[buttons.length - 1] ?? '' };`,
      label,
    ),
  );
}

describe("features on a session of a loopback server", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  // A file in the test user's home, where the server's file pane starts; its name is this run's own.
  const fileName = `kavrin-guard-${process.pid}.txt`;
  let filePath = "";

  before(async () => {
    server = await Sshd.start();
    const home = execFileSync("getent", ["passwd", TEST_USER], { encoding: "utf8" }).split(":")[5];
    filePath = join(home, fileName);
    writeFileSync(filePath, "first line\n");
    execFileSync("chown", [`${TEST_USER}:`, filePath]);
    w = await openWindow();
    s = w.s;
  });

  after(async () => {
    await w?.close();
    await server?.close();
    if (filePath) rmSync(filePath, { force: true });
  });

  it("runs a snippet from the palette in the server's shell after asking for each placeholder", async () => {
    // The snippet first, while the sidebar shows its panels.
    await s.click(await s.find(byTestId("rail-snippets")));
    await s.click(await waitFor("New snippet", () => s.find(byTestId("snippet-new"))));
    await s.sendKeys(await waitFor("the snippet dialog", () => s.find(byTestId("snippet-name"))), "greet");
    const command = "echo {{word}}-{{ count }}-$(whoami)";
    await s.sendKeys(await s.find(byTestId("snippet-command")), command);
    await s.click(await s.find(byTestId("snippet-save")));
    await waitFor("the snippet dialog to close", async () => (await dialogCount(s, "snippet-dialog")) === 0);

    // The server's session opens with a shell.
    await addServer(s, { label: "box", host: "127.0.0.1", port: server.port, username: TEST_USER, password: TEST_PASSWORD });
    await connectRow(s, "box");
    await trustHostKey(s);
    assert.equal((await openSessionState(s, "box")).connection, "live");
    const terminal = await waitFor("the shell's prompt", async () => {
      const id = await s.execute<string | null>(`return document.querySelector('[data-testid="terminal-tab"]')?.getAttribute("data-terminal-id") ?? null;`);
      return id && (await screen(s, id)).trim() ? id : null;
    }, 30_000);

    await s.click(await s.find(byTestId("rail-palette")));
    const input = await waitFor("the palette", () => s.find(byTestId("palette-input")));
    await s.sendKeys(input, "greet");
    const entries = await s.findAll('[data-testid^="palette-entry-snippet:"]');
    assert.equal(entries.length, 1, "the snippet is listed while the session is active");
    await s.sendKeys(input, KEY.enter);

    // One question per placeholder, in order of first appearance; the last one runs the command.
    const first = await promptFor(s, "word");
    assert.deepEqual(first, { title: "greet", description: command, confirm: "Next" });
    await s.sendKeys(await s.find(`${byTestId("prompt-dialog")} input`), `kavrin${KEY.enter}`);
    const second = await promptFor(s, "count");
    assert.equal(second.confirm, "Run");
    await s.sendKeys(await s.find(`${byTestId("prompt-dialog")} input`), `7${KEY.enter}`);
    await waitFor("the prompt to close", async () => (await dialogCount(s, "prompt-dialog")) === 0);

    // The filled command ran on the server: its output names the server's user, which the typed line does not.
    try {
      await waitFor("the snippet's output", async () => (await screen(s, terminal)).includes(`kavrin-7-${TEST_USER}`), 20_000);
    } catch (err) {
      throw new Error(`${(err as Error).message}; the terminal shows ${JSON.stringify((await screen(s, terminal)).slice(-600))}`);
    }
    assert.ok((await screen(s, terminal)).includes("echo kavrin-7-$(whoami)"), "the filled command was typed into the shell");
  });

  it("holds the window while a server file has unsaved edits in the editor, until the user confirms", async () => {
    const row = `${byTestId("file-pane-remote")} [data-testid="file-row"][data-name="${fileName}"]`;
    await s.contextClick(await waitFor(`the row ${fileName}`, () => s.find(row), 20_000));
    await s.click(await waitFor("the Edit item", () => s.findByText('[role="menuitem"]', "Edit")));
    const content = await waitFor("the editor", () => s.find(`${byTestId("file-editor")} .cm-content`), 30_000);
    await waitFor("the file's text", async () => (await s.text(content)).includes("first line"));
    await s.click(content);
    await s.sendKeys(content, `${KEY.ctrl}${KEY.end}`);
    await s.sendKeys(content, "unsaved words");
    await waitFor("the unsaved dot", () => s.find(byTestId("editor-dirty")));

    const ask = async () => {
      await s.click(await s.find(byTestId("window-close")));
      const text = await waitFor("the quit question", async () => {
        const d = await s.findAll(byTestId("confirm-dialog"));
        return d.length ? s.text(d[0]) : null;
      });
      assert.match(text, /Quit Kavrin\?/);
      assert.ok(text.includes("A remote file has unsaved edits."), `the reason in ${JSON.stringify(text)}`);
    };

    await ask();
    await clickButton(s, byTestId("confirm-dialog"), "Cancel");
    await waitFor("the question to go", async () => (await dialogCount(s, "confirm-dialog")) === 0);
    assert.equal(await windowGone(s), false);
    assert.ok((await s.text(await s.find(`${byTestId("file-editor")} .cm-content`))).includes("unsaved words"), "the edit stays in the editor");
    assert.equal(await dialogCount(s, "editor-dirty"), 1);

    // Asked again on the next close; Quit then closes the window, and nothing was written to the server.
    await ask();
    // The window goes at once, so the click's own answer may be lost with it.
    await clickButton(s, byTestId("confirm-dialog"), "Quit").catch(() => {});
    await waitFor("the window to close", () => windowGone(s), 20_000);
    assert.equal(readFileSync(filePath, "utf8"), "first line\n");
  });
});
