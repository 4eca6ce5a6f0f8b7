// A deploy target's nginx site from its dialog, against the machine's nginx through a loopback sshd as
// the password-sudo user (systemctl is the harness's fake, which logs "reload nginx"; the test then
// reloads the real daemon itself). Sites are named kvtest-<pid>-…; NginxHost sweeps them.
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { screenshotRoot } from "../lib/drawn.js";
import { waitFor } from "../lib/harness.js";
import { NginxHost } from "../lib/realServers.js";
import { connectWithSudo, fakeTools, press, toastWith } from "../lib/serviceTabs.js";
import { Sshd } from "../lib/sshd.js";
import { byTestId, openWindow, typeInto, type Window } from "../lib/ui.js";
import type { Session } from "../lib/webdriver.js";

describe("a deploy target's nginx site", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  let nginx: NginxHost;
  let upstream: ChildProcess;
  let upstreamPort = 0;
  let fakes = "";

  before(async () => {
    nginx = await NginxHost.start();
    const tools = fakeTools({ systemctl: { rules: [{ argv: ["reload", "nginx"] }] } });
    fakes = tools.dir;
    server = await Sshd.start({ extra: tools.sshdExtra });
    const serve = "require('http').createServer((q, r) => r.end('kvtest deployed app')).listen(0, '127.0.0.1', function () { console.log(this.address().port); });";
    upstream = spawn(process.execPath, ["-e", serve], { stdio: ["ignore", "pipe", "inherit"] });
    upstreamPort = await new Promise<number>((resolve, reject) => {
      upstream.stdout!.once("data", (chunk: Buffer) => resolve(Number(chunk.toString().trim())));
      upstream.once("exit", () => reject(new Error("the upstream did not start")));
    });
    w = await openWindow();
    s = w.s;
    await connectWithSudo(s, "web", server);
  });

  after(async () => {
    await w?.close();
    await server?.close();
    upstream?.kill();
    await nginx?.close();
    if (fakes) rmSync(fakes, { recursive: true, force: true });
  });

  it("creates a reverse proxy for the target that nginx serves", async () => {
    await s.click(await s.find(byTestId("rail-deploy")));
    await s.click(await waitFor("New deploy target", () => s.find(byTestId("deploy-new-target")), 20_000));
    await waitFor("the target dialog", () => s.find(byTestId("target-dialog")));
    await typeInto(s, byTestId("target-remote"), "/srv/kvtest-app");
    await s.click(await s.find(byTestId("target-create-site")));
    const dialog = byTestId("site-dialog");
    await waitFor("the site dialog", () => s.find(dialog));
    const site = nginx.site("deploy");
    await typeInto(s, "#site-name", site);
    assert.equal(await s.execute<string>("return document.querySelector('#site-server').value;"), site, "the server name follows the site name");
    await typeInto(s, "#site-proxy", `http://127.0.0.1:${upstreamPort}`);
    await press(s, dialog, "Create site");
    await toastWith(s, "Nginx site created");
    await waitFor("the site dialog to close", async () => (await s.findAll(dialog)).length === 0);
    assert.ok(existsSync(join("/etc/nginx/sites-available", site)), "the site's file");
    await screenshotRoot("deploy_site_window-created");
    NginxHost.reload();
    await NginxHost.serves(site, "kvtest deployed app");
  });
});
