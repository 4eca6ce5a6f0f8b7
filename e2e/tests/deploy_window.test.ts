// Deploying from the window to a loopback OpenSSH server: compare a local folder with a server
// folder and upload what differs, keep the pair as a deploy target, deploy it as releases with a
// hook and watch its run, switch back to the older release, and save and load the target's config
// file through the GTK dialogs.
import assert from "node:assert/strict";
import { existsSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { screenshotRoot } from "../lib/drawn.js";
import { connectLoopback, KEY, keysOnRow, paneMenu, row, serverFolder, writeTree } from "../lib/files.js";
import { waitFor } from "../lib/harness.js";
import { Sshd } from "../lib/sshd.js";
import { byTestId, clickButton, openWindow, typeInto, type Window } from "../lib/ui.js";
import { ELEMENT, type Session } from "../lib/webdriver.js";
import { answerChooser, deployFromReview, newestRunStatus, targetAction, targetRow as rowCss, textOf } from "../lib/deploy.js";

describe("deploying from the window", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  const name = `kavrin-deploy-${process.pid}`;
  let remoteDir = "";
  let releasesRoot = "";
  let local = "";

  before(async () => {
    server = await Sshd.start();
    remoteDir = serverFolder(name, { "same.txt": "same\n", "stale.txt": "only on the server\n", "changed.txt": "old\n" });
    releasesRoot = serverFolder(`${name}-rel`, {});
    local = join(process.env.HOME ?? "", "site");
    writeTree(local, { "same.txt": "same\n", "changed.txt": "new text\n", "added.txt": "added here\n" });
    w = await openWindow();
    s = w.s;
    await connectLoopback(s, "deploy", server);
  });

  after(async () => {
    await w?.close();
    await server?.close();
    for (const d of [remoteDir, releasesRoot]) if (d) rmSync(d, { recursive: true, force: true });
  });

  it("compares a local folder with the server's, and uploads the differences", async () => {
    await keysOnRow(s, "remote", name, KEY.enter);
    await row(s, "remote", "stale.txt");
    await paneMenu(s, "remote", "Compare with local…");
    await answerChooser("Local folder to compare", local);
    const dialog = byTestId("compare-dialog");
    await waitFor("the comparison", () => s.find(`${dialog} ${byTestId("diff-body")}`), 30_000);
    assert.equal(await textOf(s, byTestId("diff-badge-added")), "1 only local");
    assert.equal(await textOf(s, byTestId("diff-badge-changed")), "1 different");
    assert.equal(await textOf(s, byTestId("diff-badge-unchanged")), "1 matching");
    assert.equal(await textOf(s, byTestId("diff-badge-removed")), "1 only remote");
    assert.match(await textOf(s, byTestId("diff-added")), /added\.txt/);
    // The local pane now shows the chosen folder.
    await row(s, "local", "added.txt");
    await screenshotRoot("deploy_window-compare");

    await s.click(await s.find(byTestId("compare-upload")));
    await waitFor("the upload", async () => existsSync(join(remoteDir, "added.txt")) && readFileSync(join(remoteDir, "changed.txt"), "utf8") === "new text\n", 30_000);
    // An upload of differences never deletes what is only on the server.
    assert.ok(existsSync(join(remoteDir, "stale.txt")));
  });

  it("keeps the pair as a deploy target, deploys it as releases with a hook, and shows the run", async () => {
    // The local pane shows the folder now: the comparison opens without asking.
    await paneMenu(s, "remote", "Compare with local…");
    await waitFor("the comparison", () => s.find(`${byTestId("compare-dialog")} ${byTestId("diff-body")}`), 30_000);
    // The last result of this pair shows until the new comparison answers.
    await waitFor("the fresh comparison", async () => (await textOf(s, byTestId("diff-badge-added"))) === "0 only local", 30_000);
    await s.click(await s.find(byTestId("compare-save-target")));

    await s.click(await s.find(byTestId("rail-deploy")));
    const target = await waitFor("the target row", () => s.find(rowCss), 20_000);
    await screenshotRoot("deploy_window-panel");
    assert.match(await s.execute<string>("return arguments[0].textContent;", { [ELEMENT]: target.id }), /^site\/home\/kvbash\/kavrin-deploy-\d+Last deploy never/);

    // Edit it: releases into their own folder, and a post hook.
    await targetAction(s, "Edit");
    await waitFor("the target dialog", () => s.find(byTestId("target-dialog")), 20_000);
    await typeInto(s, byTestId("target-remote"), releasesRoot);
    await s.click(await s.find(byTestId("target-releases")));
    await typeInto(s, 'input[aria-label="Command 1"]', "echo hooked > hook.txt");
    await clickButton(s, byTestId("target-dialog"), "Save");
    await waitFor("the dialog to close", async () => (await s.findAll(byTestId("target-dialog"))).length === 0);

    await deployFromReview(s);
    await waitFor("a finished run", async () => (await newestRunStatus(s)) === "completed", 60_000);
    assert.match(await textOf(s, byTestId("run-detail")), /^3 files · /);
    assert.equal(await textOf(s, byTestId("run-status")), "Done");
    const current = readlinkSync(join(releasesRoot, "current"));
    assert.equal(readFileSync(join(releasesRoot, "current", "hook.txt"), "utf8"), "hooked\n");
    await screenshotRoot("deploy_window-run");

    // A second release, with a changed file.
    writeFileSync(join(local, "changed.txt"), "newer text\n");
    await sleep(1100); // release names are stamped to the second
    await deployFromReview(s);
    await waitFor("the second release", async () => readlinkSync(join(releasesRoot, "current")) !== current, 60_000);
    assert.equal(readFileSync(join(releasesRoot, "current", "changed.txt"), "utf8"), "newer text\n");

    // Back to the first: the link switches at once.
    await targetAction(s, "Releases");
    const older = current.split("/").pop() ?? "";
    const rel = await waitFor("the older release", () => s.find(`${byTestId(`release-${older}`)} button`), 20_000);
    await s.click(rel);
    await waitFor("the question", () => s.find(byTestId("confirm-dialog")));
    await clickButton(s, byTestId("confirm-dialog"), "Activate");
    await waitFor("the switch", async () => readlinkSync(join(releasesRoot, "current")).endsWith(older), 20_000);
  });

  it("saves the target's config file and loads one through the GTK dialogs", async () => {
    await targetAction(s, "Edit");
    await waitFor("the target dialog", () => s.find(byTestId("target-dialog")), 20_000);
    const file = join(process.env.HOME ?? "", "site-deploy.json");
    await s.click(await s.find(byTestId("target-save-config")));
    await answerChooser("Save deploy config", file, true);
    await waitFor("the config file", async () => existsSync(file), 20_000);
    const saved = JSON.parse(readFileSync(file, "utf8"));
    assert.equal(saved.kind, "kavrin.deploy");
    assert.equal(saved.remotePath, releasesRoot);
    assert.equal(saved.useReleases, true);
    assert.deepEqual(saved.hooks, [{ command: "echo hooked > hook.txt", phase: "post", once: false }]);

    writeFileSync(file, JSON.stringify({ ...saved, name: "Loaded site", keepReleases: 80 }));
    await s.click(await s.find(byTestId("target-load-config")));
    await answerChooser("Load deploy config", file);
    await waitFor("the loaded name", async () => (await s.execute<string>("return document.querySelector('#target-name').value;")) === "Loaded site", 20_000);
    assert.equal(await s.execute<string>("return document.querySelector('#target-keep')?.value ?? '';"), "50");
    await screenshotRoot("deploy_window-target-dialog");
  });
});
