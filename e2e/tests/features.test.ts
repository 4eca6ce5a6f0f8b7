// The window's own features in the real application: the command palette and snippets, the quit guard
// (also against a page that hangs or whose web process crashed), a desktop alert reaching a
// notification daemon on the test bus, and a signed update from a local release server that is
// verified, installed and relaunched — or refused.
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, describe, it } from "node:test";
import { APP, Driver, waitFor } from "../lib/harness.js";
import { clickButton } from "../lib/ui.js";
import type { Session } from "../lib/webdriver.js";
import { descendants, findWindow, requestClose, windowExists } from "../lib/x11.js";

const CTRL = "\uE009";
const DATA = () => join(process.env.XDG_DATA_HOME ?? "", "app.kavrin.desktop");
const INVOKE = "return window.__KAVRIN__.invoke(arguments[0], arguments[1]);";
const invoke = (s: Session, cmd: string, args: object = {}) => s.evaluate(INVOKE, cmd, args);
const emit = (s: Session, event: string, payload: unknown) => invoke(s, "plugin:event|emit", { event, payload });
const pageText = (s: Session) => s.execute<string>("return document.body.innerText;");
const REPO = resolve(process.cwd(), "..");

async function frame(s: Session): Promise<void> {
  await waitFor("the frame", () => s.find('[data-testid="welcome"], [data-testid="workspace"]'), 30_000);
}

async function textShown(s: Session, text: string, ms = 20_000): Promise<void> {
  await waitFor(`"${text}"`, async () => (await pageText(s)).includes(text), ms);
}

async function confirmDialog(s: Session, title: string): Promise<void> {
  await waitFor(`the question "${title}"`, async () => {
    const els = await s.findAll('[data-testid="confirm-dialog"]');
    return els.length > 0 && (await s.text(els[0])).includes(title);
  });
}

const windowGone = (s: Session) => s.execute("return 1;").then(() => false, () => true);

function transfer(status: string) {
  return {
    id: "e2e-transfer", kind: "upload", sessionId: "none", label: "big.iso", status, filesTotal: 1, filesDone: 0,
    bytesTotal: 100, bytesDone: 10, skipped: 0, error: null,
  };
}

function sample(cpu: number) {
  return {
    sessionId: "e2e-session",
    sample: {
      timestamp: new Date().toISOString(), cpu: { usagePercent: cpu }, memory: { totalBytes: 100, usedBytes: 10 },
      disks: [], network: {}, gpus: [], uptimeSeconds: 1, processCount: 1, docker: null,
    },
  };
}

/** Starts a program and resolves once it printed `ready` (or its port file appeared). */
function startHelper(cmd: string, args: string[]): ChildProcess {
  return spawn(cmd, args, { stdio: ["ignore", "pipe", "inherit"] });
}
function stopHelper(p: ChildProcess | undefined): void {
  if (p?.pid && p.exitCode === null) p.kill("SIGTERM");
}

describe("palette, snippets and the quit guard", () => {
  let driver: Driver | undefined;
  after(() => driver?.stop());

  it("opens the palette with its shortcut, saves a snippet and lists it while a session is active", async () => {
    driver = await Driver.start();
    const s = await driver.session();
    await frame(s);
    await s.chord([CTRL, "k"]);
    const input = await waitFor("the palette", () => s.find('[data-testid="palette-input"]'));
    assert.equal(await s.execute("return document.activeElement?.dataset.testid;"), "palette-input");
    await s.sendKeys(input, "nothing-is-called-this");
    await textShown(s, "Nothing matches.");
    // In a field Ctrl+K stays with the field on Linux; Escape closes the palette.
    await s.sendKeys(input, "\uE00C");
    await waitFor("the palette to close", async () => (await s.findAll('[data-testid="palette-dialog"]')).length === 0);

    await s.click(await s.find('[data-testid="rail-snippets"]'));
    await s.click(await waitFor("New snippet", () => s.find('[data-testid="snippet-new"]')));
    await s.sendKeys(await waitFor("the snippet dialog", () => s.find('[data-testid="snippet-command"]')), "echo {{greeting}}");
    await s.click(await s.find('[data-testid="snippet-save"]'));
    await textShown(s, "echo {{greeting}}");
    await waitFor("the snippet in kavrin.json", async () => {
      try {
        return readFileSync(join(DATA(), "kavrin.json"), "utf8").includes("echo {{greeting}}");
      } catch {
        return false;
      }
    });

    // With a session active the palette lists the snippet; running it asks for its placeholder.
    await s.chord([CTRL, "k"]);
    await s.sendKeys(await waitFor("the palette", () => s.find('[data-testid="palette-input"]')), "this computer");
    await s.sendKeys(await s.find('[data-testid="palette-input"]'), "\uE007");
    await waitFor("the local session", () => s.find('[data-testid="workspace"]'), 30_000);
    await s.chord([CTRL, "k"]);
    await s.sendKeys(await waitFor("the palette", () => s.find('[data-testid="palette-input"]')), "greeting");
    const entries = await s.findAll('[data-testid^="palette-entry-snippet:"]');
    assert.equal(entries.length, 1);
    await s.click(entries[0]);
    await textShown(s, "greeting");
    await s.chord(["\uE00C"]);
    await s.close();
  });

  it("asks before closing while a transfer runs, and closes at once when nothing is at risk", async () => {
    driver ??= await Driver.start();
    const s = await driver.session();
    await frame(s);
    await emit(s, "transfer://update", transfer("running"));
    await s.click(await s.find('[data-testid="window-close"]'));
    await confirmDialog(s, "Quit Kavrin?");
    await textShown(s, "A file transfer is still running.");
    await invoke(s, "plugin:window|close", { label: "main" });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await s.findAll('[data-testid="confirm-dialog"]')).length, 1, "one question however often it is closed");
    await clickButton(s, '[data-testid="confirm-dialog"]', "Cancel");
    await waitFor("the question to go", async () => (await s.findAll('[data-testid="confirm-dialog"]')).length === 0);
    assert.equal(await windowGone(s), false);

    await emit(s, "transfer://update", transfer("completed"));
    await s.click(await s.find('[data-testid="window-close"]')).catch(() => {});
    await waitFor("the window to close", () => windowGone(s));
    await s.close().catch(() => {});
  });

  it("closes the window when the page hangs instead of answering the close request", async () => {
    driver ??= await Driver.start();
    const s = await driver.session();
    await frame(s);
    const stateFile = join(DATA(), ".window-state.json");
    if (existsSync(stateFile)) unlinkSync(stateFile);
    // The page hangs right after asking to close; the script's own answer may be lost with the window.
    await s
      .execute(`window.__KAVRIN__.invoke('plugin:window|close', { label: 'main' });
        setTimeout(() => { const end = Date.now() + 60000; while (Date.now() < end) {} }, 0);`)
      .catch(() => {});
    // The shell waits 5 s for an answer, then destroys the window (which saves its state).
    await waitFor("the window to close", async () => existsSync(stateFile), 20_000);
    await s.close().catch(() => {});
  });

  it("closes the window on request once the page's web process has crashed", async () => {
    // A log folder of its own, to read what the shell did.
    const stateHome = mkdtempSync(join(tmpdir(), "kavrin-crash-"));
    const own = await Driver.start({ XDG_STATE_HOME: stateHome });
    try {
      const s = await own.session();
      await frame(s);
      await emit(s, "transfer://update", transfer("running"));
      // A window of an earlier test may still be on its way out.
      const win = await waitFor("the one window", () => findWindow("Kavrin").catch(() => null), 20_000);
      // Asked from outside the page, the guard still asks while the page lives.
      await requestClose(win.id);
      await confirmDialog(s, "Quit Kavrin?");
      await clickButton(s, '[data-testid="confirm-dialog"]', "Cancel");
      await waitFor("the question to go", async () => (await s.findAll('[data-testid="confirm-dialog"]')).length === 0);

      const web = descendants(win.pid, "WebKitWebProces");
      assert.ok(web.length > 0, "a web process below the application");
      for (const pid of web) process.kill(pid, "SIGKILL");
      const log = join(stateHome, "app.kavrin.desktop", "logs", "kavrin.log");
      await waitFor("the shell to notice", async () => existsSync(log) && readFileSync(log, "utf8").includes("the web process crashed"));
      assert.ok(windowExists(win.id), "the crash alone leaves the window open");
      await requestClose(win.id);
      await waitFor("the window to close", async () => !windowExists(win.id), 20_000);
      // Closed at once, not after waiting for an answer from the dead page.
      assert.ok(!readFileSync(log, "utf8").includes("did not answer the close request"));
      await s.close().catch(() => {});
    } finally {
      own.stop();
      rmSync(stateHome, { recursive: true, force: true });
    }
  });
});

describe("alerts", () => {
  let notifyd: ChildProcess | undefined;
  let driver: Driver | undefined;
  const folder = mkdtempSync(join(tmpdir(), "kavrin-notify-"));
  after(() => {
    driver?.stop();
    stopHelper(notifyd);
    rmSync(folder, { recursive: true, force: true });
  });

  it("sends a desktop notification to the notification service when a rule fires", async () => {
    const log = join(folder, "notifications.jsonl");
    notifyd = startHelper(join(dirname(APP), "fake-notifyd"), [log]);
    await new Promise<void>((res, rej) => {
      notifyd!.stdout!.on("data", (d: Buffer) => d.toString().includes("ready") && res());
      notifyd!.once("exit", (code) => rej(new Error(`fake-notifyd ended (${code})`)));
    });
    // A rule that fires on the first high sample.
    const file = join(DATA(), "kavrin.json");
    const store = existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : {};
    store["kavrin.alerts"] = JSON.stringify({
      state: { rules: [{ id: "default-cpu", enabled: true, metric: "cpu", threshold: 90, forSeconds: 0, cooldownSeconds: 600 }] },
      version: 2,
    });
    writeFileSync(file, JSON.stringify(store), { mode: 0o600 });

    driver = await Driver.start();
    const s = await driver.session();
    await frame(s);
    await waitFor("the alert rules", async () => {
      await emit(s, "metrics://update", sample(97));
      return existsSync(log) && readFileSync(log, "utf8").length > 0;
    });
    const first = JSON.parse(readFileSync(log, "utf8").split("\n")[0]);
    assert.deepEqual(first, { app: "Kavrin", summary: "CPU alert", body: "CPU at 97% (≥ 90% for 0s)" });
    await textShown(s, "CPU alert");
    await s.close();
  });
});

// The refusal runs first: once an update was installed, a process still at 2.3.0 is told that it did
// not apply (the page's pending-update record survives in the shared data folder) and checks no further.
describe("updates", () => {
  const folder = mkdtempSync(join(tmpdir(), "kavrin-update-"));
  const helpers: ChildProcess[] = [];
  const drivers: Driver[] = [];
  after(() => {
    for (const d of drivers) d.stop();
    for (const h of helpers) stopHelper(h);
    rmSync(folder, { recursive: true, force: true });
  });

  async function releaseServer(name: string): Promise<{ dir: string; base: string; pubkey: string }> {
    const state = mkdtempSync(join(folder, `${name}-state-`));
    helpers.push(startHelper("python3", [join(REPO, "testenv", "release_double.py"), state]));
    await waitFor("the release server", async () => existsSync(join(state, "port")), 30_000);
    return { dir: state, base: `http://127.0.0.1:${readFileSync(join(state, "port"), "utf8")}`, pubkey: readFileSync(join(state, "pubkey"), "utf8") };
  }

  function install(name: string): string {
    const exe = join(mkdtempSync(join(folder, `${name}-install-`)), "kavrin");
    copyFileSync(APP, exe);
    chmodSync(exe, 0o755);
    return exe;
  }

  it("says updates are unavailable when the build names no release server", async () => {
    const data = mkdtempSync(join(folder, "plain-data-"));
    const driver = await Driver.start({ XDG_DATA_HOME: data });
    drivers.push(driver);
    const s = await driver.session();
    await frame(s);
    await s.click(await s.find('[data-testid="titlebar-settings"]'));
    await s.click(await waitFor("the Privacy tab", () => s.find('[data-testid="settings-tab-privacy"]')));
    const line = await waitFor("the updates line", async () => {
      const found = await s.findAll('[data-testid="settings-updates-line"]');
      const text = found.length ? await s.text(found[0]) : "";
      return text.includes("Kavrin 2.3.0") ? text : null;
    });
    assert.equal(line, "Kavrin 2.3.0. Updates are not available in this build.");
    assert.equal((await s.findAll('[data-testid="settings-check-updates"]')).length, 0, "no check to start");
    await s.close();
  });

  it("refuses a tampered package and keeps the program; that failure and one of the page reach the error reports", async () => {
    const server = await releaseServer("tampered");
    const pkg = join(folder, "kavrin-2.4.0-tampered");
    writeFileSync(pkg, "#!/bin/sh\nexit 0\n" + "x".repeat(4096), { mode: 0o755 });
    writeFileSync(join(server.dir, "release.json"), JSON.stringify({ version: "2.4.0", package: pkg, tamper: true }));
    const exe = install("tampered");
    const before = statSync(exe).size;

    const driver = await Driver.start({ KAVRIN_TEST_CLOUD_URL: server.base, KAVRIN_TEST_UPDATER_PUBKEY: server.pubkey });
    drivers.push(driver);
    const s = await driver.session([], exe);
    await frame(s);
    await textShown(s, "Update could not be installed", 60_000);
    await textShown(s, "was refused and deleted");
    assert.equal(statSync(exe).size, before);
    assert.equal(readFileSync(exe).subarray(0, 4).toString("latin1"), "\x7fELF");
    const reports = await waitFor("the error report", async () => {
      const f = join(server.dir, "errors.jsonl");
      if (!existsSync(f)) return undefined;
      const lines = readFileSync(f, "utf8").trim().split("\n").map((l) => JSON.parse(l));
      return lines.some((l) => l.body?.context?.source === "updater.install") ? lines : undefined;
    });
    const report = reports.find((l: { body: { context: { source: string } } }) => l.body.context.source === "updater.install");
    assert.equal(report.body.app_version, "2.3.0");
    assert.equal(report.body.platform, "linux");
    assert.equal(report.authorization, null);

    // A failure nobody waits for in the page is reported too.
    await s.execute(`setTimeout(() => Promise.reject(new Error("e2e unhandled failure")), 0);`);
    const rejection = await waitFor("the unhandled rejection's report", async () =>
      readFileSync(join(server.dir, "errors.jsonl"), "utf8")
        .trim()
        .split("\n")
        .map((l) => JSON.parse(l))
        .find((l) => l.body?.message === "e2e unhandled failure"),
    );
    assert.equal(rejection.body.context.source, "unhandledrejection");
    assert.equal(typeof rejection.body.stack, "string");
    await s.close();
  });

  it("downloads, verifies and installs an offered update, and the relaunched program is the new version", async () => {
    const server = await releaseServer("good");
    const marker = join(folder, "relaunched");
    const pkg = join(folder, "kavrin-2.4.0");
    writeFileSync(pkg, `#!/bin/sh\necho "Kavrin 2.4.0 $*" > '${marker}'\n`, { mode: 0o755 });
    writeFileSync(join(server.dir, "release.json"), JSON.stringify({ version: "2.4.0", package: pkg }));
    const exe = install("good");

    const driver = await Driver.start({ KAVRIN_TEST_CLOUD_URL: server.base, KAVRIN_TEST_UPDATER_PUBKEY: server.pubkey });
    drivers.push(driver);
    const s = await driver.session([], exe);
    await frame(s);
    // The start-up check finds the update, installs it and asks for the restart.
    await confirmDialog(s, "Kavrin 2.4.0 is ready");
    assert.equal(readFileSync(exe, "utf8"), readFileSync(pkg, "utf8"));
    assert.equal(statSync(exe).mode & 0o777, 0o755);
    // The window goes at once, so the click's own answer may be lost with it.
    await clickButton(s, '[data-testid="confirm-dialog"]', "Restart").catch(() => {});
    await waitFor("the relaunched program", async () => existsSync(marker) && readFileSync(marker, "utf8").startsWith("Kavrin 2.4.0"), 30_000);
    assert.match(readFileSync(marker, "utf8"), /--automation/);
    const requests = readFileSync(join(server.dir, "requests.log"), "utf8").split("\n");
    assert.equal(requests[0], "GET /releases/desktop/linux/x86_64/latest");
  });
});
