// The file manager on a session of a loopback OpenSSH server: browse the server's pane and, beside
// it, this computer's; edit a file of the server in the editor and save it; and the question before
// saving over a copy that changed on the server meanwhile; the editor taking the keys a user types as
// it opens, and the list showing the saved file's new size and time.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { drawn, screenshotRoot } from "../lib/drawn.js";
import { waitFor } from "../lib/harness.js";
import { Sshd } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { connectLoopback, KEY, keysOnRow as keysOn, paneMenu, paneOf, panePath as pathOf, row as rowOf, rowMenu, rowSel, serverFolder } from "../lib/files.js";
import { byTestId, clickButton, openWindow, type Window } from "../lib/ui.js";
import { focusWindow, geometry, pressKeys, typeKeys, xdotool } from "../lib/x11.js";

const editorContent = '[data-testid="file-editor"] .cm-content';

describe("the file manager on a loopback server", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  // A folder in the test user's home (where the server's pane starts), this run's own.
  const folder = `kavrin-files-${process.pid}`;
  let remoteDir = "";

  const row = (side: string, name: string) => rowOf(s, side, name);
  const panePath = (side: string) => pathOf(s, side);
  const keysOnRow = (side: string, name: string, keys: string) => keysOn(s, side, name, keys);

  async function openEditor(name: string, expected: string) {
    await rowMenu(s, "remote", name, "Edit");
    const content = await waitFor("the editor", () => s.find(editorContent), 30_000);
    await waitFor("the file's text", async () => (await s.text(content)).includes(expected));
    return content;
  }

  async function typeAtEnd(text: string) {
    const content = await s.find(editorContent);
    await s.click(content);
    await s.sendKeys(content, `${KEY.ctrl}${KEY.end}`);
    await s.sendKeys(content, text);
    await waitFor("the unsaved dot", () => s.find(byTestId("editor-dirty")));
    return content;
  }

  async function closeEditor() {
    await s.click(await s.find('button[aria-label="Close editor"]'));
    await waitFor("the editor to close", async () => !(await s.execute<boolean>('return !!document.querySelector("[data-testid=file-editor]");')));
  }

  before(async () => {
    server = await Sshd.start();
    remoteDir = serverFolder(folder, { "notes.txt": "on the server\n", "shared.txt": "first\n", "blank.txt": "" });
    execFileSync("touch", ["-d", "2024-03-05 12:00", join(remoteDir, "blank.txt")]);
    writeFileSync(join(process.env.HOME ?? "", "here.txt"), "on this computer\n");
    w = await openWindow();
    s = w.s;
  });

  after(async () => {
    await w?.close();
    await server?.close();
    if (remoteDir) rmSync(remoteDir, { recursive: true, force: true });
  });

  it("browses the server's folder and this computer's folder beside it", async () => {
    await connectLoopback(s, "files", server);
    await keysOnRow("remote", folder, KEY.enter);
    await row("remote", "notes.txt");
    assert.equal(await panePath("remote"), remoteDir);

    // The local pane opens from the server pane's menu, above it.
    await paneMenu(s, "remote", "Show local pane");
    await row("local", "here.txt");
    assert.equal(await panePath("local"), process.env.HOME);
    // The server pane kept its folder.
    assert.equal(await panePath("remote"), remoteDir);
  });

  it("edits a file of the server and saves it with Ctrl+S", async () => {
    await openEditor("notes.txt", "on the server");
    const content = await typeAtEnd("edited here");
    await s.sendKeys(content, `${KEY.ctrl}s`);
    await waitFor("the saved file on the server", async () => readFileSync(join(remoteDir, "notes.txt"), "utf8") === "on the server\nedited here");
    await waitFor("the dot to clear", async () => !(await s.execute<boolean>('return !!document.querySelector("[data-testid=editor-dirty]");')));
    await closeEditor();
  });

  it("says when the open file changed on the server and asks before saving over it", async () => {
    await openEditor("shared.txt", "first");
    // Someone else writes the file meanwhile (another size, so the change shows within a second's mtime).
    writeFileSync(join(remoteDir, "shared.txt"), "first\nfrom elsewhere\n");
    await waitFor("the changed-on-server notice", () => s.findByText("[data-sonner-toast]", "This file changed on the server"), 20_000);
    const content = await typeAtEnd("mine");
    await s.sendKeys(content, `${KEY.ctrl}s`);
    const dialog = await waitFor("the overwrite question", () => s.find(byTestId("confirm-dialog")));
    assert.match(await s.text(dialog), /Overwrite the newer copy on the server\?/);
    // Refusing writes nothing; the edits stay.
    await clickButton(s, byTestId("confirm-dialog"), "Cancel");
    await waitFor("the question to close", async () => !(await s.execute<boolean>('return !!document.querySelector("[data-testid=confirm-dialog]");')));
    assert.equal(readFileSync(join(remoteDir, "shared.txt"), "utf8"), "first\nfrom elsewhere\n");
    assert.ok(await s.find(byTestId("editor-dirty")));
    // Saving anyway writes this copy.
    await s.sendKeys(await s.find(editorContent), `${KEY.ctrl}s`);
    await waitFor("the overwrite question", () => s.find(byTestId("confirm-dialog")));
    await clickButton(s, byTestId("confirm-dialog"), "Save anyway");
    await waitFor("the saved file on the server", async () => readFileSync(join(remoteDir, "shared.txt"), "utf8") === "first\nmine");
    await closeEditor();
  });

  it("the editor takes the keys typed as it opens, and the list shows the saved file's new size and time", async () => {
    // The row's Size and Modified cells (at the pane's opening width the columns give way to the name).
    const size = async () => (await drawn(s, `${rowSel("remote", "blank.txt")} .k-fp-size`))?.text.trim() ?? "";
    const modified = async () => (await drawn(s, `${rowSel("remote", "blank.txt")} .k-fp-modified`))?.text ?? "";
    await row("remote", "blank.txt");
    assert.equal(await size(), "0 B");
    assert.match(await modified(), /Mar 05, 2024/);

    await rowMenu(s, "remote", "blank.txt", "Edit");
    await waitFor("the editor", () => s.find(editorContent), 30_000);
    // Keys from the X server, with no click into the editor first: they go where the window's focus is.
    // The main window: a tooltip's popup can carry the same title for a moment.
    const ids = (await xdotool("search", "--onlyvisible", "--name", "^Kavrin$")).trim().split("\n").filter(Boolean).map(Number);
    const sized = await Promise.all(ids.map(async (id) => ({ id, g: await geometry(id) })));
    await focusWindow(sized.sort((a, b) => b.g.width * b.g.height - a.g.width * a.g.height)[0]!.id);
    const typed = "typed before any click, 38 bytes long.";
    await typeKeys(typed);
    await pressKeys("ctrl+s");
    await waitFor("the saved file on the server", async () => readFileSync(join(remoteDir, "blank.txt"), "utf8") === typed).catch(async () => {
      assert.fail(`the server's copy holds ${JSON.stringify(readFileSync(join(remoteDir, "blank.txt"), "utf8"))} (${await screenshotRoot("files_remote-typed")})`);
    });
    await waitFor("the dot to clear", async () => !(await s.execute<boolean>('return !!document.querySelector("[data-testid=editor-dirty]");')));
    await closeEditor();

    await waitFor("the new size in the list", async () => (await size()) === `${typed.length} B`, 10_000).catch(async () => {
      assert.fail(`the list holds ${JSON.stringify(await size())} for a ${typed.length}-byte file (${await screenshotRoot("files_remote-saved-size")})`);
    });
    assert.doesNotMatch(await modified(), /2024/, "the time of the save, not the old one");
    console.log(`root screenshot: ${await screenshotRoot("files_remote-saved-size")}`);
  });
});
