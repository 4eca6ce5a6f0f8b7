// A deploy target's systemd service from the window, on a loopback OpenSSH server whose exec
// channels see the fake systemctl (testenv/fakes; systemd does not run here): create a user service
// from the target's dialog and bind it, deploy as releases (the run restarts it), and activate the
// older release with the restart the Releases dialog offers.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdtempSync, readFileSync, readlinkSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { screenshotRoot } from "../lib/drawn.js";
import { deployFromReview, newestRunStatus, targetAction } from "../lib/deploy.js";
import { connectLoopback, serverFolder, writeTree } from "../lib/files.js";
import { waitFor } from "../lib/harness.js";
import { Sshd, TEST_USER } from "../lib/sshd.js";
import { byTestId, choose, clickButton, openWindow, typeInto, type Window } from "../lib/ui.js";
import type { Session } from "../lib/webdriver.js";

const FAKE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

describe("a deploy target's systemd service", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  const fakes = mkdtempSync("/tmp/kavrin-e2e-fakes-");
  let root = "";
  let local = "";

  /** The fake systemctl's calls as their argument lists. */
  const systemctlCalls = (): string[][] =>
    existsSync(join(fakes, "log.jsonl"))
      ? readFileSync(join(fakes, "log.jsonl"), "utf8")
          .split("\n")
          .filter(Boolean)
          .map((l) => JSON.parse(l) as { tool: string; argv: string[] })
          .filter((c) => c.tool === "systemctl")
          .map((c) => c.argv)
      : [];
  const restarts = () => systemctlCalls().filter((a) => a.includes("--user") && a.includes("restart") && a.some((x) => x.startsWith("shop-api"))).length;

  before(async () => {
    chmodSync(fakes, 0o777);
    writeFileSync(join(fakes, "systemctl.json"), JSON.stringify({ units: { system: [], user: [] } }), { mode: 0o666 });
    server = await Sshd.start({ extra: `Match User ${TEST_USER}\n  SetEnv PATH=${FAKE_PATH} KAVRIN_FAKE_HOME=${fakes}\n` });
    root = serverFolder(`kavrin-deploy-units-${process.pid}`, {});
    local = join(process.env.HOME ?? "", "shop");
    writeTree(local, { "start.sh": "#!/bin/sh\nexec sleep 1000\n", "app.txt": "one\n" });
    w = await openWindow();
    s = w.s;
    await connectLoopback(s, "units", server);
  });

  after(async () => {
    await w?.close();
    await server?.close();
    if (root) rmSync(root, { recursive: true, force: true });
    rmSync(fakes, { recursive: true, force: true });
    // The unit file the dialog wrote into the test user's own systemd folder.
    const home = execFileSync("getent", ["passwd", TEST_USER], { encoding: "utf8" }).split(":")[5];
    rmSync(join(home, ".config/systemd/user/shop-api.service"), { force: true });
  });

  it("creates a user service from the target, binds it, and restarts it after each deploy and on activating a release", async () => {
    await s.click(await s.find(byTestId("rail-deploy")));
    await s.click(await waitFor("New deploy target", () => s.find(byTestId("deploy-new-target")), 20_000));
    await waitFor("the target dialog", () => s.find(byTestId("target-dialog")));
    await typeInto(s, byTestId("target-name"), "Shop API");
    await typeInto(s, byTestId("target-local"), local);
    await typeInto(s, byTestId("target-remote"), root);
    await s.click(await s.find(byTestId("target-releases")));

    await s.click(await s.find(byTestId("unit-create-service")));
    await waitFor("the service dialog", () => s.find(byTestId("service-dialog")));
    assert.equal(await s.execute<string>("return document.querySelector('#svc-name').value;"), "shop-api");
    assert.equal(await s.execute<string>("return document.querySelector('#svc-exec').value;"), `${root}/current/start.sh`);
    await choose(s, "Scope", "user");
    await waitFor("the user-scope hint", () => s.findByText(byTestId("service-dialog"), "~/.config/systemd/user/<name>.service"));
    await s.click(await s.find(byTestId("service-create")));
    await waitFor("the bound service", () => s.find(byTestId("unit-binding-shop-api.service-user")), 30_000);
    assert.ok(systemctlCalls().some((a) => a.includes("--user") && a.includes("daemon-reload")), "daemon-reload of the user manager");
    await screenshotRoot("deploy_units_window-service");
    await clickButton(s, byTestId("target-dialog"), "Save");
    await waitFor("the dialog to close", async () => (await s.findAll(byTestId("target-dialog"))).length === 0);

    await deployFromReview(s);
    await waitFor("the first deploy", async () => (await newestRunStatus(s)) === "completed", 60_000);
    assert.equal(restarts(), 1, "the run restarted the bound unit");
    const first = readlinkSync(join(root, "current"));

    writeFileSync(join(local, "app.txt"), "two\n");
    await sleep(1100); // release names are stamped to the second
    await deployFromReview(s);
    await waitFor("the second deploy", async () => (await newestRunStatus(s)) === "completed", 60_000);
    assert.equal(restarts(), 2);
    assert.notEqual(readlinkSync(join(root, "current")), first);

    await targetAction(s, "Releases");
    const older = first.split("/").pop() ?? "";
    await s.click(await waitFor("the older release", () => s.find(`${byTestId(`release-${older}`)} button`), 20_000));
    await waitFor("the question", () => s.find(byTestId("confirm-dialog")));
    await clickButton(s, byTestId("confirm-dialog"), "Activate and restart");
    await waitFor("the switch", async () => readlinkSync(join(root, "current")).endsWith(older), 20_000);
    await waitFor("the restart after the switch", async () => restarts() === 3, 20_000);
  });
});
