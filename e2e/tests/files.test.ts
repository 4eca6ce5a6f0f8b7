// The file manager and the editor in the real window, on this computer's files: browse the local
// pane, create a folder and a file, rename and delete a file, open a text file in the editor, edit
// and save it; show a folder of 10,000 entries and keep working after it.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { Driver, waitFor } from "../lib/harness.js";
import type { Session } from "../lib/webdriver.js";

const HOME = process.env.HOME ?? "";
const KEY = { enter: "\uE007", f2: "\uE032", del: "\uE017", ctrl: "\uE009", end: "\uE010" };
const pane = '[data-testid="file-pane-local"]';
const rowSel = (name: string) => `${pane} [data-testid="file-row"][data-name="${name}"]`;

async function row(s: Session, name: string) {
  return waitFor(`the row ${name}`, () => s.find(rowSel(name)), 20_000);
}

async function gone(s: Session, name: string) {
  await waitFor(`${name} to leave the list`, async () => !(await s.execute<boolean>(`return !!document.querySelector(arguments[0]);`, rowSel(name))));
}

async function paneMenu(s: Session, item: string) {
  const trigger = await s.find('[data-testid="file-pane-menu-local"]');
  // The menu opens from the keyboard as well as the pointer; Enter is the steadier of the two here.
  await s.sendKeys(trigger, KEY.enter);
  const entry = await waitFor(`the menu item ${item}`, () => s.findByText('[role="menuitem"]', item));
  await s.click(entry);
}

async function answerPrompt(s: Session, value: string) {
  const input = await waitFor("the prompt", () => s.find('[data-testid="prompt-dialog"] input'));
  await s.sendKeys(input, value + KEY.enter);
  await waitFor("the prompt to close", async () => !(await s.execute<boolean>('return !!document.querySelector("[data-testid=prompt-dialog]");')));
}

/** Selects a row with a tap and hands keys to the list. */
async function keysOnRow(s: Session, name: string, keys: string) {
  // Notices sit over the bottom of the file column for a few seconds, longer while the pointer is on them.
  await s.hover(await s.find(`[data-testid="titlebar"]`));
  await waitFor("the notices to go", async () => !(await s.execute<boolean>('return !!document.querySelector("[data-sonner-toast]");')));
  await s.click(await row(s, name));
  await waitFor(`${name} selected`, () => s.execute<boolean>(`return document.querySelector(arguments[0])?.getAttribute("aria-selected") === "true";`, rowSel(name)));
  await s.sendKeys(await s.find(`${pane} [data-testid="file-list"]`), keys);
}

describe("the file manager on this computer", () => {
  let driver: Driver | undefined;
  let s: Session;

  before(async () => {
    writeFileSync(join(HOME, "notes.txt"), "hello");
    mkdirSync(join(HOME, "docs"), { recursive: true });
    writeFileSync(join(HOME, "docs", "readme.md"), "# docs");
    mkdirSync(join(HOME, "many"), { recursive: true });
    for (let i = 0; i < 10_000; i++) writeFileSync(join(HOME, "many", `f${String(i).padStart(5, "0")}.txt`), "");
    driver = await Driver.start();
    s = await driver.session();
    await waitFor("the servers panel", () => s.find('[data-testid="server-row-local"]'), 30_000);
    await s.click(await s.find('[data-testid="server-row-local"]'));
    await waitFor("the local pane", () => s.find(pane), 20_000);
  });

  afterEach(async () => {
    // What the window said, for a failed step.
    const said = await s
      ?.execute<string>('return [...document.querySelectorAll("[data-sonner-toast]")].map((t) => t.textContent).join(" | ");')
      .catch(() => "");
    if (said) console.log(`notices: ${said}`);
  });

  after(async () => {
    await s?.close().catch(() => {});
    driver?.stop();
  });

  it("browses the home folder and goes into a folder and back", async () => {
    await row(s, "notes.txt");
    const home = await s.execute<string>(`return document.querySelector(arguments[0]).dataset.panePath;`, pane);
    assert.equal(home, HOME);
    await keysOnRow(s, "docs", KEY.enter);
    await row(s, "readme.md");
    assert.equal(await s.execute<string>(`return document.querySelector(arguments[0]).dataset.panePath;`, pane), join(HOME, "docs"));
    await s.click(await s.find(`${pane} button[aria-label="Parent directory"]`));
    await row(s, "notes.txt");
  });

  it("shows a folder of 10,000 entries, scrolls through it and keeps working after it", async () => {
    const list = `${pane} [data-testid="file-list"]`;
    // In and out twice: every visit is a fresh 10,000-entry answer through the bridge.
    for (let visit = 0; visit < 2; visit++) {
      await keysOnRow(s, "many", KEY.enter);
      await row(s, "f00000.txt");
      await waitFor("the count", async () => (await s.text(await s.find(`${pane} [data-testid="file-pane-footer"]`))) === "10000 items");
      // Only the rows in view are in the page.
      assert.ok((await s.findAll(`${pane} [data-testid="file-row"]`)).length < 200);
      await s.execute(`const l = document.querySelector(arguments[0]); l.scrollTop = l.scrollHeight;`, list);
      await row(s, "f09999.txt");
      await s.execute(`document.querySelector(arguments[0]).scrollTop = 0;`, list);
      await s.click(await s.find(`${pane} button[aria-label="Parent directory"]`));
      await row(s, "notes.txt");
    }
    // The window still answers: a new folder appears on disk and in the list.
    await paneMenu(s, "New folder");
    await answerPrompt(s, "after-many");
    await row(s, "after-many");
    assert.ok(statSync(join(HOME, "after-many")).isDirectory());
  });

  it("creates a folder, renames a file and deletes it after confirming", async () => {
    await paneMenu(s, "New folder");
    await answerPrompt(s, "projects");
    await row(s, "projects");
    assert.ok(statSync(join(HOME, "projects")).isDirectory());

    await paneMenu(s, "New file");
    await answerPrompt(s, "draft.txt");
    await row(s, "draft.txt");
    assert.equal(readFileSync(join(HOME, "draft.txt"), "utf8"), "");

    await keysOnRow(s, "draft.txt", KEY.f2);
    const input = await waitFor("the rename field", () => s.find(`${pane} input[aria-label="New name"]`));
    // One chord a call: the driver releases the modifier at the end of each.
    await s.sendKeys(input, `${KEY.ctrl}a`);
    await s.sendKeys(input, `renamed.txt${KEY.enter}`);
    await row(s, "renamed.txt");
    assert.ok(existsSync(join(HOME, "renamed.txt")));
    assert.ok(!existsSync(join(HOME, "draft.txt")));

    await keysOnRow(s, "renamed.txt", KEY.del);
    const dialog = await waitFor("the delete question", () => s.find('[data-testid="confirm-dialog"]'));
    assert.match(await s.text(dialog), /Delete renamed\.txt\?/);
    await s.click(await waitFor("the Delete button", () => s.findByText('[data-testid="confirm-dialog"] button', "Delete")));
    await gone(s, "renamed.txt");
    assert.ok(!existsSync(join(HOME, "renamed.txt")));
  });

  it("opens a text file in the editor, edits it and saves it with Ctrl+S", async () => {
    await s.contextClick(await row(s, "notes.txt"));
    await s.click(await waitFor("the Edit item", () => s.findByText('[role="menuitem"]', "Edit")));
    const content = await waitFor("the editor", () => s.find('[data-testid="file-editor"] .cm-content'), 30_000);
    await waitFor("the file's text", async () => (await s.text(content)).includes("hello"));
    await s.click(content);
    await s.sendKeys(content, `${KEY.ctrl}${KEY.end}`);
    await s.sendKeys(content, " world");
    await waitFor("the unsaved dot", () => s.find('[data-testid="editor-dirty"]'));
    await s.sendKeys(content, `${KEY.ctrl}s`);
    await waitFor("the saved file", async () => readFileSync(join(HOME, "notes.txt"), "utf8") === "hello world");
    await waitFor("the dot to clear", async () => !(await s.execute<boolean>('return !!document.querySelector("[data-testid=editor-dirty]");')));
    await s.click(await s.find('button[aria-label="Close editor"]'));
    await waitFor("the editor to close", async () => !(await s.execute<boolean>('return !!document.querySelector("[data-testid=file-editor]");')));
  });

});
