// What a new user sees first, checked as drawn in the real window: the server dialog on a first start
// (its vault line, and a refused save shown where it can be acted on), then the files pane of a session
// on a loopback OpenSSH server at its opening width (the name always shown) and widened (each file's
// real modification date).
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { after, before, describe, it } from "node:test";
import { drawn, screenshotRoot } from "../lib/drawn.js";
import { connectLoopback, KEY, keysOnRow, row, rowSel, serverFolder } from "../lib/files.js";
import { waitFor } from "../lib/harness.js";
import { Sshd } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { byTestId, openWindow, type Window } from "../lib/ui.js";
import { findWindow } from "../lib/x11.js";

const run = promisify(execFile);

const dialog = byTestId("server-dialog");

async function clickByText(s: Session, css: string, text: string): Promise<void> {
  await s.click(await waitFor(text, () => s.findByText(css, text)));
}

const selectedTab = (s: Session) => s.execute<string>(`return document.querySelector('${dialog} [role="tab"][aria-selected="true"]')?.textContent ?? "";`);

describe("a first start, as drawn", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  const folder = `kavrin-drawn-${process.pid}`;
  const long = "quarterly-report-for-the-regional-offices-final-version.txt";
  let remoteDir = "";

  before(async () => {
    server = await Sshd.start();
    remoteDir = serverFolder(folder, { "stamped.txt": "dated\n", [long]: "long\n" });
    execFileSync("touch", ["-d", "2024-03-05 12:00", join(remoteDir, "stamped.txt")]);
    w = await openWindow();
    s = w.s;
  });

  after(async () => {
    await w?.close();
    await server?.close();
    if (remoteDir) rmSync(remoteDir, { recursive: true, force: true });
  });

  /** Opens a new server's dialog in its full form on `tab`, runs `body` and closes it, also when a check failed. */
  async function inServerDialog(tab: string, body: () => Promise<void>): Promise<void> {
    await s.click(await s.find(byTestId("tab-home")));
    await s.click(await waitFor("the new-server button", () => s.find(byTestId("servers-new"))));
    await waitFor("the server dialog", () => s.find(dialog));
    try {
      await clickByText(s, `${dialog} button`, "Advanced settings");
      await clickByText(s, `${dialog} [role="tab"]`, tab);
      await body();
    } finally {
      await s.click(await s.find(`${dialog} button[aria-label="Close"]`));
      await waitFor("the dialog to close", async () => (await s.findAll(dialog)).length === 0);
    }
  }

  it("the server dialog before any secret exists says credentials will be encrypted, without a false alarm", () =>
    inServerDialog("Authentication", async () => {
      const note = await waitFor("the vault line", () => s.findByText(`${dialog} .k-form-note`, "ncrypt"));
      assert.equal((await s.text(note)).trim(), "Credentials are encrypted with AES-256-GCM before they leave this screen.");
    }));

  it("a save refused on another tab shows the field's tab with the field focused and the message in view", () =>
    inServerDialog("Authentication", async () => {
      await s.click(await s.find(byTestId("server-dialog-save")));
      await waitFor("the Connection tab", async () => (await selectedTab(s)) === "Connection");
      assert.equal(await s.execute<string>("return document.activeElement?.id ?? '';"), "srv-host");
      const message = await waitFor("the message in view", async () => {
        const d = await drawn(s, `${dialog} [role="alert"]`);
        return d?.shown ? d : null;
      });
      assert.equal(message.text.trim(), "A hostname or IP address is required.");
      console.log(`root screenshot: ${await screenshotRoot("files-window-refused-save")}`);
    }));

  it("the files pane at its opening width shows every name, Mode, Modified and Size giving way", async () => {
    await connectLoopback(s, "drawn", server);
    await keysOnRow(s, "remote", folder, KEY.enter);
    await row(s, "remote", "stamped.txt");
    await row(s, "remote", long);

    const pane = await drawn(s, byTestId("workspace-files"));
    const surface = await drawn(s, ".k-terminal-surface");
    assert.ok(pane && surface);
    // The opening width is the setting's default, 13 per cent of the session's area.
    assert.ok(Math.abs(pane.width / surface.width - 0.13) < 0.01, `the files pane is ${pane.width} of ${surface.width} px`);

    for (const name of ["stamped.txt", long]) {
      const cell = await drawn(s, `${rowSel("remote", name)} .k-fp-name`);
      assert.ok(cell?.shown && cell.width > 40, `the name cell of ${name}: ${JSON.stringify(cell)}`);
      assert.equal(cell.title, name);
      assert.equal(cell.text.trim(), name);
    }
    assert.equal((await drawn(s, `${rowSel("remote", long)} .k-fp-name`))?.cut, true, "the long name is cut short");
    assert.equal((await drawn(s, `${rowSel("remote", "stamped.txt")} .k-fp-name`))?.cut, false);
    assert.ok((await drawn(s, `${byTestId("file-pane-remote")} .k-fp-columns .k-fp-name`))?.shown, "the Name header");
    // The header gives way too: its menu stays within reach.
    assert.ok((await drawn(s, byTestId("file-pane-menu-remote")))?.shown, "the pane's menu button");
    console.log(`root screenshot: ${await screenshotRoot("files-window-default-width")}`);
  });

  it("at the smallest window with the sidebar open, the names and the pane's menu are still drawn", async () => {
    const win = await findWindow("Kavrin");
    const pane = () => drawn(s, byTestId("workspace-files"));
    const before = (await pane())!.width;
    await run("xdotool", ["windowsize", String(win.id), "960", "600"]);
    await s.click(await s.find(byTestId("rail-toggle-sidebar")));
    try {
      await waitFor("the sidebar", () => s.find(byTestId("sidebar")));
      await waitFor("the narrower pane", async () => (await pane())!.width < before - 40);
      for (const name of ["stamped.txt", long]) {
        const cell = await drawn(s, `${rowSel("remote", name)} .k-fp-name`);
        assert.ok(cell?.shown && cell.width > 20, `the name cell of ${name}: ${JSON.stringify(cell)}`);
        assert.equal(cell.title, name);
      }
      const shot = await screenshotRoot("files-window-smallest");
      assert.ok((await drawn(s, byTestId("file-pane-menu-remote")))?.shown, `the pane's menu button, the pane ${(await pane())!.width} px wide`);
      console.log(`root screenshot (files pane ${(await pane())!.width} px): ${shot}`);
    } finally {
      await s.click(await s.find(byTestId("rail-toggle-sidebar")));
      await run("xdotool", ["windowsize", String(win.id), "1440", "900"]);
      await waitFor("the pane back at its width", async () => Math.abs((await pane())!.width - before) < 2);
    }
  });

  it("the files pane widened shows every column and a file's real modification date", async () => {
    // The divider dragged over the terminals: the pane stops at its widest, half the area.
    await s.drag(await s.find(".k-surface-divider"), await s.find(byTestId("workspace-terminals")));
    const modified = `${rowSel("remote", "stamped.txt")} .k-fp-modified`;
    const cell = await waitFor("the Modified cell", async () => {
      const d = await drawn(s, modified);
      return d?.shown ? d : null;
    });
    assert.match(cell.text, /Mar 05, 2024/);
    assert.match(cell.text, /12:00/);
    assert.equal(cell.cut, false, "the date is drawn whole");
    for (const column of ["k-fp-name", "k-fp-size", "k-fp-modified", "k-fp-mode"]) {
      assert.ok((await drawn(s, `${rowSel("remote", "stamped.txt")} .${column}`))?.shown, `the ${column} cell`);
    }
    console.log(`root screenshot: ${await screenshotRoot("files-window-wide")}`);
  });
});
