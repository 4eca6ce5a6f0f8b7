// The Docker, Systemd and Processes tabs in the window, through a loopback sshd as the password-sudo
// user. Docker, systemctl and journalctl are the logging fakes of testenv/fakes (no engine and no
// systemd here); ps and kill are the machine's own. Containers are listed and their logs read (the
// time column as WebKit's date parser reads it) and followed; a unit is stopped, started and
// restarted with its journal followed across the restart; a unit file is edited with "Save + reload"
// and a unit created through the two pickers; a process is sent SIGTERM.
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { screenshotRoot } from "../lib/drawn.js";
import { waitFor } from "../lib/harness.js";
import { answerConfirm, connectWithSudo, DIALOG, fakeCalls, fakeTools, openServiceTab, press, texts, toastWith } from "../lib/serviceTabs.js";
import { Sshd, TEST_USER } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { byTestId, openWindow, typeInto, type Window } from "../lib/ui.js";

const CONTAINERS = [
  { id: "c0ffee000001", name: "web", image: "nginx:1.25", status: "Up 2 hours", state: "running", ports: "80/tcp" },
  { id: "c0ffee000002", name: "worker", image: "python:3.12", status: "Exited (0) 3 minutes ago", state: "exited", ports: "" },
];
// Stamps in the shapes the viewer normalises before the web view's date parser reads them.
const WEB_LOG = [
  "2026-08-15T11:05:39.123456789Z GET / 200",
  "[2026-08-15 11:05:40 +0000] [24] [INFO] worker booted",
  "WARNING 2026-08-15 11:05:41,049 django.request Unauthorized: /x",
  "2026-08-15T11:05:42+0000 web1 nginx[812]: reloaded",
  "9999-99-99T99:99:99Z garbage stamp",
];

describe("the Docker, Systemd and Processes tabs", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  let fakes = "";
  const units = mkdtempSync("/tmp/kavrin-e2e-units-");
  const created = `kavrin-e2e-${process.pid}`;
  let busy: ChildProcess | null = null;

  const scenario = (tool: string, value: unknown) => writeFileSync(join(fakes, `${tool}.json`), JSON.stringify(value), { mode: 0o666 });
  const webUnit = (active: string) => ({ name: "web.service", load: "loaded", active, sub: active === "active" ? "running" : "dead", description: "Web front", fileState: "enabled", fragment: join(units, "web.service") });

  before(async () => {
    chmodSync(units, 0o777);
    writeFileSync(join(units, "web.service"), "[Unit]\nDescription=Web front\n\n[Service]\nExecStart=/usr/bin/true\n", { mode: 0o666 });
    writeFileSync(join(units, "run.sh"), "#!/bin/sh\nexec sleep 1000\n", { mode: 0o755 });
    const tools = fakeTools({
      docker: { group: [TEST_USER], containers: CONTAINERS, logs: { c0ffee000001: { stdout: WEB_LOG.join("\n") + "\n" } } },
      systemctl: { units: { system: [webUnit("active"), { name: "cron.service", load: "loaded", active: "active", sub: "running", description: "Cron", fileState: "static" }], user: [] } },
      journalctl: { journal: { "web.service": ["2026-08-15T11:00:00+0000 web1 web[100]: started", "2026-08-15T11:00:01+0000 web1 web[100]: ready"] } },
    });
    fakes = tools.dir;
    server = await Sshd.start({ extra: tools.sshdExtra });
    w = await openWindow();
    s = w.s;
    await connectWithSudo(s, "host", server);
  });

  after(async () => {
    busy?.kill("SIGKILL");
    await w?.close();
    await server?.close();
    if (fakes) rmSync(fakes, { recursive: true, force: true });
    rmSync(units, { recursive: true, force: true });
    rmSync(`/etc/systemd/system/${created}.service`, { force: true });
  });

  const closeDialog = async (css: string) => {
    await s.execute(`document.querySelector(arguments[0] + ' [data-testid="log-close"]')?.click();`, css);
    await waitFor(`${css} to close`, async () => (await s.findAll(css)).length === 0);
  };

  it("lists containers and reads their logs, followed every 2 s; removing asks first", async () => {
    await openServiceTab(s, "docker", byTestId("docker-tab"));
    const tab = `${DIALOG} ${byTestId("docker-tab")}`;
    await waitFor("the containers", async () => (await texts(s, `${tab} [data-testid="docker-container"]`)).length === 2, 30_000);
    assert.equal((await texts(s, `${tab} ${byTestId("docker-count")}`))[0], "2 containers");
    const rows = await texts(s, `${tab} [data-testid="docker-container"]`);
    assert.match(rows[0]!, /^webrunningnginx:1\.25Up 2 hours/);
    assert.match(rows[1]!, /^workerexitedpython:3\.12Exited/);

    await press(s, `${tab} [data-testid="docker-container"][data-name="web"]`, "Logs");
    const logs = byTestId("docker-logs");
    await waitFor("the log rows", async () => (await texts(s, `${logs} [data-testid="log-row"]`)).length === WEB_LOG.length, 30_000);
    const times = await texts(s, `${logs} .k-log-time`);
    // The instants as the page formats them from numbers, not from text: the parser must agree.
    const expected = await s.execute<string[]>(
      `const f = { month: "short", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" };
       return [39, 40, 41, 42].map((sec) => new Date(Date.UTC(2026, 7, 15, 11, 5, sec)).toLocaleString(undefined, f));`,
    );
    assert.deepEqual(times, [...expected, "9999-99-99T99:99:99Z"]);
    // An ISO stamp followed by two words or more gives its first word as the source, whatever it is.
    assert.deepEqual(await texts(s, `${logs} .k-log-source`), ["GET", "INFO", "WARNING django.request", "nginx[812]", "garbage"]);

    scenario("docker", { group: [TEST_USER], containers: CONTAINERS, logs: { c0ffee000001: { stdout: [...WEB_LOG, "2026-08-15T11:05:50Z GET /health 200"].join("\n") + "\n" } } });
    await waitFor("the new line", async () => (await texts(s, `${logs} .k-log-message`)).at(-1) === "/health 200", 15_000);
    assert.equal((await texts(s, `${logs} [data-testid="log-row"]`)).length, WEB_LOG.length + 1);
    await screenshotRoot("docker-logs");
    await closeDialog(logs);

    await press(s, `${tab} [data-testid="docker-container"][data-name="worker"]`, "Remove");
    const ask = await answerConfirm(s, "Remove the container worker?", "Remove container");
    assert.match(ask, /writable layer/);
    await waitFor("the container gone", async () => (await texts(s, `${tab} [data-testid="docker-container"]`)).length === 1, 30_000);
    assert.ok(fakeCalls(fakes, "docker").some((argv) => argv.join(" ") === "rm -f -- c0ffee000002" || (argv[0] === "rm" && argv.includes("c0ffee000002"))), "docker rm -f");
    await press(s, DIALOG, "Close");
    await waitFor("the dialog to close", async () => (await s.findAll(DIALOG)).length === 0);
  });

  it("stops, starts and restarts a unit, and follows its journal across the restart", async () => {
    await openServiceTab(s, "systemd", byTestId("systemd-tab"));
    const tab = `${DIALOG} ${byTestId("systemd-tab")}`;
    const row = `${tab} [data-testid="systemd-unit"][data-unit="web.service"]`;
    const badge = async () => (await texts(s, `${row} .k-badge`))[0];
    await waitFor("the unit", async () => (await badge()) === "active", 30_000);
    // A static unit cannot be enabled or disabled.
    assert.equal(await s.execute<boolean>(`return document.querySelector(arguments[0] + ' [data-testid="unit-enable"]').disabled;`, `${tab} [data-testid="systemd-unit"][data-unit="cron.service"]`), true);
    await press(s, row, "Stop");
    await waitFor("stopped", async () => (await badge()) === "inactive", 30_000);
    await press(s, row, "Start");
    await waitFor("started", async () => (await badge()) === "active", 30_000);

    // The journal read before the restart; the one after it has a new line.
    scenario("journalctl", {
      rules: [{ match: "web\\.service", once: true, stdout: "2026-08-15T11:00:00+0000 web1 web[100]: started\n2026-08-15T11:00:01+0000 web1 web[100]: ready\n" }],
      journal: { "web.service": ["2026-08-15T11:00:01+0000 web1 web[100]: ready", "2026-08-15T11:10:00+0000 web1 web[200]: started again"] },
    });
    await press(s, row, "Restart");
    const journal = byTestId("systemd-journal");
    const messages = () => s.execute<string[]>(`return [...document.querySelectorAll(arguments[0] + ' [role=row]')].map((r) => r.lastElementChild.textContent);`, journal);
    await waitFor("the journal across the restart", async () => (await messages()).join("|") === "started|ready|Service restarted|started again", 30_000);
    scenario("journalctl", { journal: { "web.service": ["2026-08-15T11:00:01+0000 web1 web[100]: ready", "2026-08-15T11:10:00+0000 web1 web[200]: started again", "2026-08-15T11:10:03+0000 web1 web[200]: serving"] } });
    await waitFor("the followed line", async () => (await messages()).join("|") === "started|ready|Service restarted|started again|serving", 15_000);
    const actions = fakeCalls(fakes, "systemctl").filter((a) => a.includes("web.service") && ["stop", "start", "restart"].some((v) => a.includes(v)));
    assert.deepEqual(actions.map((a) => a.find((x) => ["stop", "start", "restart"].includes(x))), ["stop", "start", "restart"]);
    await screenshotRoot("systemd-journal");
    await closeDialog(journal);
  });

  it("edits a unit with Save + reload, and creates a unit through the two pickers", async () => {
    const tab = `${DIALOG} ${byTestId("systemd-tab")}`;
    const row = `${tab} [data-testid="systemd-unit"][data-unit="web.service"]`;
    await press(s, row, "Edit unit");
    const editor = byTestId("unit-editor");
    const text = `${editor} ${byTestId("unit-text")}`;
    await waitFor("the unit file", () => s.find(text), 30_000);
    const edited = "[Unit]\nDescription=Web front\n\n[Service]\nExecStart=/usr/bin/true\nRestart=always\n";
    // WebDriver types a line break in a text area as the Enter key.
    await typeInto(s, text, edited.replace(/\n/g, "\uE007"));
    await press(s, editor, "Save + reload");
    await toastWith(s, "Saved and daemon-reload");
    assert.equal(readFileSync(join(units, "web.service"), "utf8"), edited);
    assert.ok(fakeCalls(fakes, "systemctl").some((a) => a.includes("daemon-reload")), "daemon-reload");

    await press(s, tab, "New unit");
    const form = byTestId("unit-create");
    await typeInto(s, "#unit-name", created);
    // The ExecStart picker opens where ExecStart points: the folder typed there.
    await typeInto(s, "#unit-exec", units);
    await s.click(await s.find(byTestId("unit-browse-exec")));
    const picker = byTestId("remote-folder-picker");
    await s.click(await waitFor("run.sh in the picker", () => s.find(`${picker} ${byTestId("picker-row-run.sh")}`), 30_000));
    await waitFor("the picked path", async () => (await s.execute<string>(`return document.querySelector('#unit-exec').value;`)) === join(units, "run.sh"));
    // With the working directory blank, the pick filled it with the file's folder.
    assert.equal(await s.execute<string>(`return document.querySelector('#unit-workdir').value;`), units);
    await s.click(await s.find(byTestId("unit-browse-dir")));
    await waitFor("the folder picker", () => s.find(`${picker} ${byTestId("picker-use")}`), 30_000);
    assert.equal(await s.execute<string>(`return document.querySelector(arguments[0]).value;`, `${picker} ${byTestId("picker-path")}`), units);
    await s.click(await s.find(`${picker} ${byTestId("picker-use")}`));
    await screenshotRoot("systemd-create");
    await press(s, form, "Create & enable");
    await toastWith(s, `Enabled ${created}`, 60_000);
    const file = readFileSync(`/etc/systemd/system/${created}.service`, "utf8");
    assert.match(file, new RegExp(`ExecStart=${join(units, "run.sh")}`));
    assert.match(file, new RegExp(`WorkingDirectory=${units}`));
    assert.match(file, new RegExp(`Description=${created}`));
    await press(s, DIALOG, "Close");
    await waitFor("the dialog to close", async () => (await s.findAll(DIALOG)).length === 0);
  });

  it("sends SIGTERM to a process from the Processes tab", async () => {
    // Busy, so it is among the 100 busiest the tab lists.
    const marker = `kavrin-e2e-term-${process.pid}`;
    busy = spawn("bash", ["-c", `exec -a ${marker} bash -c 'while :; do :; done'`], { stdio: "ignore" });
    const pid = busy.pid!;
    const exited = new Promise<NodeJS.Signals | null>((resolve) => busy!.once("exit", (_code, signal) => resolve(signal)));
    await openServiceTab(s, "processes", byTestId("processes-tab"));
    const row = `${DIALOG} [data-testid="processes-row"][data-pid="${pid}"]`;
    await waitFor("the busy process listed", () => s.find(row), 60_000);
    assert.match((await texts(s, row))[0]!, new RegExp(marker));
    await press(s, row, "SIGTERM");
    assert.equal(await exited, "SIGTERM");
    busy = null;
    await waitFor("the row gone", async () => (await s.findAll(row)).length === 0, 30_000);
    await screenshotRoot("processes-tab");
    assert.ok(!existsSync(`/proc/${pid}`), "the process ended");
  });
});
