// Copies between this computer and a loopback OpenSSH server through the transfer queue: a file
// sent from the local pane's menu, a folder dragged from the local pane onto the server's, a file of
// the server sent down from its menu, and a file dragged from another program's window onto the
// server's pane. The popover's rows reach "Done", the panes list the copies, and every copy is
// checked byte for byte (the server's side over ssh). A large copy is paused, resumed and cancelled
// from the popover, goes on after its connection drops and the session reconnects, and after a
// restart of the program is listed unfinished and finishes on the next connection.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { after, before, describe, it } from "node:test";
import { APP, artifactPath, waitFor } from "../lib/harness.js";
import { clearNotices, connectLoopback, KEY, keysOnRow, paneMenu, paneOf, panePath, row, rowMenu, serverFolder, writeTree } from "../lib/files.js";
import { makeKey, Sshd, TEST_USER, type Key } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { byTestId, connectRow, openSessionState, openWindow, type Window } from "../lib/ui.js";
import { screenshotRoot } from "../lib/drawn.js";
import { processesOf } from "../lib/procfs.js";

const MiB = 1024 * 1024;
const xdotool = (...args: string[]) => execFileSync("xdotool", args, { stdio: "ignore" });

/** Another program's window to drag files from (a GTK drag source offering file URIs), stopped by pid. */
class DragSource {
  private constructor(private readonly child: ChildProcess) {}

  static async start(x: number, y: number, uris: string[]): Promise<DragSource> {
    const child = spawn("/usr/bin/python3", [fileURLToPath(new URL("../../lib/drag_source.py", import.meta.url)), String(x), String(y), ...uris], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    const source = new DragSource(child);
    try {
      await new Promise<void>((resolve, reject) => {
        child.stdout!.on("data", (d: Buffer) => d.toString().includes("ready") && resolve());
        child.once("exit", (code) => reject(new Error(`the drag source ended (${code})`)));
      });
    } catch (err) {
      source.stop();
      throw err;
    }
    return source;
  }

  stop(): void {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGTERM");
  }
}
const sha = (data: Buffer) => createHash("sha256").update(data).digest("hex");

interface Row {
  id: string;
  label: string;
  status: string;
  word: string;
  detail: string;
}

describe("transfers between the panes", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  let key: Key;
  const folder = `kavrin-transfers-${process.pid}`;
  let remoteDir = "";
  let localDir = "";
  // Large enough for the copy in parallel ranges; the folder holds a nested file.
  const files: Record<string, Buffer> = {
    "local.bin": randomBytes(5 * MiB + 123),
    "bundle/notes.txt": Buffer.from("from this computer\n"),
    "bundle/deep/blob.bin": randomBytes(300 * 1024),
    "remote.bin": randomBytes(2 * MiB + 7),
    "dropped.bin": randomBytes(64 * 1024 + 1),
    // Copied while its server is held still, so the window's controls act in the middle of it.
    "big.bin": randomBytes(48 * MiB + 5),
  };

  /** Runs a command as the test user over ssh and answers its output. */
  const overSsh = (command: string) =>
    execFileSync(
      "ssh",
      ["-F", "/dev/null", "-i", key.path, "-p", String(server.port), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
        "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", `${TEST_USER}@127.0.0.1`, command],
      { encoding: "utf8" },
    );

  const popoverRows = () =>
    s.execute<Row[]>(
      `return [...document.querySelectorAll('[data-testid="transfer-row"]')].map((r) => ({
         id: r.dataset.transferId, label: r.querySelector('.k-transfer-label')?.textContent ?? '', status: r.dataset.status,
         word: r.querySelector('[data-testid="transfer-status"]')?.textContent ?? '',
         detail: r.querySelector('[data-testid="transfer-detail"]')?.textContent ?? '' }));`,
    );

  before(async () => {
    server = await Sshd.start();
    key = makeKey(server.dir, "client_ed25519");
    server.authorize(TEST_USER, key);
    remoteDir = serverFolder(folder, { "remote.bin": files["remote.bin"] });
    localDir = join(process.env.HOME ?? "", folder);
    writeTree(localDir, {
      "local.bin": files["local.bin"],
      "bundle/notes.txt": files["bundle/notes.txt"],
      "bundle/deep/blob.bin": files["bundle/deep/blob.bin"],
      "big.bin": files["big.bin"],
    });
    w = await openWindow();
    s = w.s;
  });

  after(async () => {
    server?.thawConnections();
    await w?.close();
    await server?.close();
    if (remoteDir) rmSync(remoteDir, { recursive: true, force: true });
    if (localDir) rmSync(localDir, { recursive: true, force: true });
  });

  /** Runs a test's steps; when one fails, what the window showed goes to the artifacts. */
  async function shown(name: string, steps: () => Promise<void>) {
    try {
      await steps();
    } catch (err) {
      writeFileSync(artifactPath(`${name}.png`), await s.screenshot().catch(() => Buffer.alloc(0)));
      throw err;
    } finally {
      server.thawConnections(); // a failed step may leave it held
    }
  }

  it("uploads a file and a folder, downloads a file, and the popover shows each done", () => shown("transfers-panes", copiesBetweenPanes));

  it("uploads a file dropped from another program onto the server's pane", () => shown("transfers-desktop-drop", desktopDrop));

  it("pauses, resumes and cancels a copy from the popover", () => shown("transfers-control", controlFromPopover));

  it("a copy cut by a dropped connection goes on once the session has reconnected", () => shown("transfers-reconnect", reconnectContinues));

  it("after a restart the unfinished copy is listed, ready to resume, and finishes on the next connection", () =>
    shown("transfers-restart", restartResumes));

  const rowSel = (id: string) => `[data-testid="transfer-row"][data-transfer-id="${id}"]`;
  const rowOf = async (id: string) => (await popoverRows()).find((r) => r.id === id);
  const rowIs = (id: string, status: string, ms = 15_000) =>
    waitFor(`the row ${status}`, async () => {
      const r = await rowOf(id);
      return r?.status === status && r;
    }, ms);
  /** The row's control buttons, by their labels. */
  const controlsOf = (id: string) =>
    s.execute<string[]>(`return [...document.querySelectorAll(arguments[0] + ' button')].map((b) => b.getAttribute('aria-label'));`, rowSel(id));
  const pressOnRow = async (id: string, label: string) => s.click(await s.find(`${rowSel(id)} button[aria-label="${label}"]`));

  async function openPopover() {
    if ((await s.findAll(byTestId("transfers-list"))).length === 0) await s.click(await waitFor("the transfers button", () => s.find(byTestId("titlebar-transfers"))));
    await waitFor("the popover", () => s.find(byTestId("transfers-list")));
  }

  /** Queues big.bin up from the local pane's menu; answers the new job's id. */
  async function queueBig(): Promise<string> {
    await openPopover();
    const before = new Set((await popoverRows()).map((r) => r.id));
    await clearNotices(s);
    await rowMenu(s, "local", "big.bin", "Upload to server");
    await waitFor("the queued notice", () => s.findByText("[data-sonner-toast]", "Queued 1 entry"));
    await openPopover();
    const fresh = await waitFor("the new row", async () => (await popoverRows()).find((r) => !before.has(r.id)));
    assert.equal(fresh.label, "big.bin");
    return fresh.id;
  }

  const remoteBigSum = () => overSsh(`sha256sum ${folder}/big.bin`).split(/\s+/)[0];

  async function controlFromPopover() {
    // The server held still: the copy is running and cannot finish before the clicks land.
    server.freezeConnections();
    const id = await queueBig();
    await rowIs(id, "running");
    assert.deepEqual(await controlsOf(id), ["Pause transfer", "Cancel transfer"]);
    await pressOnRow(id, "Pause transfer");
    let r = await rowIs(id, "paused");
    assert.deepEqual(await controlsOf(id), ["Resume transfer", "Cancel transfer"]);
    await screenshotRoot("transfers-paused");
    // Let the server go: the paused copy stays where it was.
    server.thawConnections();
    await new Promise((res) => setTimeout(res, 1500));
    r = await rowIs(id, "paused");
    assert.match(r.detail, /^\d+(\.\d)? (B|KB|MB) \/ 48\.0 MB$/);
    const held = r.word;
    assert.ok(Number.parseInt(held, 10) < 20, `held at ${held}`);
    await pressOnRow(id, "Resume transfer");
    r = await rowIs(id, "completed", 40_000);
    assert.equal(r.word, "Done");
    assert.equal(r.detail, "48.0 MB / 48.0 MB");
    assert.deepEqual(await controlsOf(id), []);
    assert.equal(remoteBigSum(), sha(files["big.bin"]));

    // Once more, cancelled while its server says nothing: it ends "Cancelled" when the server answers.
    server.freezeConnections();
    const again = await queueBig();
    await rowIs(again, "running");
    await pressOnRow(again, "Cancel transfer");
    server.thawConnections();
    r = await rowIs(again, "cancelled", 20_000);
    assert.equal(r.word, "Cancelled");
    assert.equal(r.detail, "Stopped");
    assert.deepEqual(await controlsOf(again), []);
  }

  async function reconnectContinues() {
    server.freezeConnections();
    const id = await queueBig();
    await rowIs(id, "running");
    // The server goes away and comes back on its port; the window reconnects by itself.
    await server.stop();
    let r = await rowIs(id, "interrupted", 30_000);
    assert.equal(r.detail, "Paused by a lost connection — resume to continue.");
    await server.restart();
    r = await rowIs(id, "completed", 60_000);
    assert.equal(r.word, "Done");
    assert.equal(remoteBigSum(), sha(files["big.bin"]));
  }

  async function restartResumes() {
    server.freezeConnections();
    const id = await queueBig();
    await rowIs(id, "running");
    // The program ends while the copy runs, and starts again on the same data folder.
    const dataHome = w.dataHome;
    const apps = processesOf(w.driver.pid!, APP);
    await w.s.close().catch(() => {});
    w.driver.stop();
    await waitFor("the program to end", async () => apps.every((pid) => !existsSync(`/proc/${pid}`)), 20_000);
    server.thawConnections();
    w = await openWindow(dataHome);
    s = w.s;
    await openPopover();
    let r = await rowIs(id, "interrupted");
    assert.equal(r.label, "big.bin");
    assert.equal(r.detail, "Interrupted — reconnect to the server to resume.");
    assert.deepEqual(await controlsOf(id), ["Cancel transfer"]);
    // The next connection to its server takes it over and finishes it.
    await connectRow(s, "transfers");
    assert.equal((await openSessionState(s, "transfers")).connection, "live");
    await openPopover();
    r = await rowIs(id, "completed", 60_000);
    assert.equal(r.word, "Done");
    assert.equal(remoteBigSum(), sha(files["big.bin"]));
  }

  async function copiesBetweenPanes() {
    await connectLoopback(s, "transfers", server);
    await keysOnRow(s, "remote", folder, KEY.enter);
    await row(s, "remote", "remote.bin");
    await paneMenu(s, "remote", "Show local pane");
    await keysOnRow(s, "local", folder, KEY.enter);
    await row(s, "local", "bundle");
    assert.equal(await panePath(s, "local"), localDir);
    assert.equal(await panePath(s, "remote"), remoteDir);

    // A folder goes up by dragging its row onto the server's pane (its foot: the folder it shows).
    // The drag comes first: after a context menu, the driver's pointer actions no longer reach the page.
    await clearNotices(s);
    await s.drag(await row(s, "local", "bundle"), await s.find(`${paneOf("remote")} [data-testid="file-pane-footer"]`));
    await waitFor("the queued notice", () => s.findByText("[data-sonner-toast]", "Queued 1 entry"));
    // A file goes up through the row's send action.
    await clearNotices(s);
    await rowMenu(s, "local", "local.bin", "Upload to server");
    await waitFor("the queued notice", () => s.findByText("[data-sonner-toast]", "Queued 1 entry"));
    // A file of the server comes down through its row's send action.
    await clearNotices(s);
    await rowMenu(s, "remote", "remote.bin", "Download to this computer");

    await s.click(await waitFor("the transfers button", () => s.find(byTestId("titlebar-transfers"))));
    const rows = await waitFor(
      "three finished rows",
      async () => {
        const r = await popoverRows();
        return r.length === 3 && r.every((x) => x.status !== "queued" && x.status !== "planning" && x.status !== "running") && r;
      },
      40_000,
    );
    assert.deepEqual(
      rows.map((r) => [r.label, r.status, r.word]),
      [
        ["bundle", "completed", "Done"],
        ["local.bin", "completed", "Done"],
        ["remote.bin", "completed", "Done"],
      ],
    );
    assert.equal(rows[1].detail, "5.0 MB / 5.0 MB");
    assert.match(rows[0].detail, /^\d+(\.\d)? KB \/ \d+(\.\d)? KB · 2\/2 files$/);
    // With nothing active the button counts the jobs.
    assert.equal(await s.text(await s.find(byTestId("transfers-count"))), "3");

    // The copies, byte for byte: the server's over ssh, this computer's on disk.
    const sums = overSsh(`cd ${folder} && sha256sum local.bin bundle/notes.txt bundle/deep/blob.bin`);
    const got = Object.fromEntries(sums.trim().split("\n").map((l) => l.split(/\s+/).reverse()));
    for (const name of ["local.bin", "bundle/notes.txt", "bundle/deep/blob.bin"]) assert.equal(got[name], sha(files[name]), name);
    assert.equal(sha(readFileSync(join(localDir, "remote.bin"))), sha(files["remote.bin"]));

    // Both panes list what arrived without being asked to refresh.
    await s.chord(["\uE00C"]);
    await row(s, "remote", "local.bin");
    await row(s, "remote", "bundle");
    await row(s, "local", "remote.bin");
  }

  async function desktopDrop() {
    const dropped = join(localDir, "desk", "dropped.bin");
    writeTree(join(localDir, "desk"), { "dropped.bin": files["dropped.bin"] });
    // Where the page sits on the screen: the pointer moved by the X server, as the page saw it.
    await s.execute(`window.__kvPointer = null; window.addEventListener("pointermove", (e) => (window.__kvPointer = [e.screenX - e.clientX, e.screenY - e.clientY, e.clientX, e.clientY]), true);`);
    xdotool("mousemove", "600", "500");
    const [, , cx, cy] = await waitFor("the page to see the pointer", () => s.execute<number[] | null>("return window.__kvPointer;"));
    const origin = { x: 600 - cx, y: 500 - cy };
    const foot = await s.execute<{ x: number; y: number }>(
      `const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
      `${paneOf("remote")} [data-testid="file-pane-footer"]`,
    );
    const source = await DragSource.start(1470, 890, [pathToFileURL(dropped).href]);
    try {
      xdotool("mousemove", "1510", "920", "mousedown", "1");
      for (const [x, y] of [[1500, 910], [1400, 800], [1000, 700]]) xdotool("mousemove", String(x), String(y));
      for (const d of [40, 20, 0]) xdotool("mousemove", String(origin.x + foot.x + d), String(origin.y + foot.y));
      xdotool("mouseup", "1");
      await clearNotices(s);
      await s.click(await s.find(byTestId("titlebar-transfers")));
      await waitFor("the dropped file's row done", async () => (await popoverRows()).some((r) => r.label === "dropped.bin" && r.status === "completed"), 30_000);
      await s.chord(["\uE00C"]);
      assert.equal(overSsh(`sha256sum ${folder}/dropped.bin`).split(/\s+/)[0], sha(files["dropped.bin"]));
      await row(s, "remote", "dropped.bin");
    } finally {
      source.stop();
    }
  }
});
