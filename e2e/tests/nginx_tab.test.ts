// The service dialog's nginx tab in the window, against the machine's nginx through a loopback sshd
// as the password-sudo user (systemctl is the harness's fake, which logs "reload nginx"; the test then
// reloads the real daemon itself): a proxy site created and reached through nginx, a site's file
// saved with "nginx -t" failing and then passing, reload, disable, and removal after the confirmation
// naming its files. Sites are named kvtest-<pid>-…; NginxHost sweeps them.
import assert from "node:assert/strict";
import { existsSync, lstatSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { spawn, type ChildProcess } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { screenshotRoot } from "../lib/drawn.js";
import { waitFor } from "../lib/harness.js";
import { NginxHost } from "../lib/realServers.js";
import { answerConfirm, connectWithSudo, DIALOG, fakeTools, openServiceTab, press, texts, toastWith } from "../lib/serviceTabs.js";
import { Sshd } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { byTestId, openWindow, typeInto, type Window } from "../lib/ui.js";

const AVAILABLE = "/etc/nginx/sites-available";
const ENABLED = "/etc/nginx/sites-enabled";
const linked = (name: string) => {
  try {
    return lstatSync(join(ENABLED, name)).isSymbolicLink();
  } catch {
    return false;
  }
};

describe("the nginx tab", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  let nginx: NginxHost;
  let upstream: ChildProcess;
  let upstreamPort = 0;
  let fakes = "";

  before(async () => {
    nginx = await NginxHost.start();
    // Reload asks systemctl, which here is the logging fake.
    const tools = fakeTools({ systemctl: { rules: [{ argv: ["reload", "nginx"] }] } });
    fakes = tools.dir;
    server = await Sshd.start({ extra: tools.sshdExtra });
    // The upstream is a process of its own: the checks below wait on curl synchronously.
    const serve = "require('http').createServer((q, r) => r.end('kvtest proxied')).listen(0, '127.0.0.1', function () { console.log(this.address().port); });";
    upstream = spawn(process.execPath, ["-e", serve], { stdio: ["ignore", "pipe", "inherit"] });
    upstreamPort = await new Promise<number>((resolve, reject) => {
      upstream.stdout!.once("data", (chunk: Buffer) => resolve(Number(chunk.toString().trim())));
      upstream.once("exit", () => reject(new Error("the upstream did not start")));
    });
    w = await openWindow();
    s = w.s;
    await connectWithSudo(s, "web", server);
    await openServiceTab(s, "nginx", byTestId("nginx-tab"));
  });

  after(async () => {
    await w?.close();
    await server?.close();
    upstream?.kill();
    await nginx?.close();
    if (fakes) rmSync(fakes, { recursive: true, force: true });
  });

  const tab = `${DIALOG} ${byTestId("nginx-tab")}`;
  const row = (name: string) => `${tab} [data-testid="nginx-site"][data-site="${name}"]`;

  it("creates a proxy site that nginx serves", async () => {
    const site = nginx.site("proxy");
    await press(s, tab, "Site");
    const dialog = byTestId("nginx-create");
    await typeInto(s, "#nginx-site-name", site);
    assert.equal(await s.execute<string>(`return document.querySelector('#nginx-server-name').value;`), site, "the server name follows the name");
    await typeInto(s, "#nginx-proxy-pass", `http://127.0.0.1:${upstreamPort}`);
    await press(s, dialog, "Create");
    await toastWith(s, "Site created");
    await waitFor("the dialog to close", async () => (await s.findAll(dialog)).length === 0);
    await waitFor("the new row", async () => (await texts(s, row(site))).some((t) => t.includes("enabled")), 30_000);
    assert.ok(existsSync(join(AVAILABLE, site)) && linked(site));
    NginxHost.reload();
    await NginxHost.serves(site, "kvtest proxied").catch((err: Error) => {
      throw new Error(`${err.message}\n${readFileSync(join(AVAILABLE, site), "utf8")}`);
    });
    await screenshotRoot("nginx-tab-created");
  });

  it("saves a site's file only once nginx -t passes", async () => {
    const site = nginx.site("edit");
    writeFileSync(join(AVAILABLE, site), `server {\n  listen 80;\n  server_name ${site};\n  return 200 "first";\n}\n`);
    symlinkSync(join(AVAILABLE, site), join(ENABLED, site));
    await press(s, tab, "Refresh");
    await waitFor("the edit site", () => s.find(row(site)), 30_000);
    await press(s, row(site), "Edit");
    const text = `${byTestId("nginx-edit")} textarea`;
    await waitFor("the file read", async () => ((await s.execute<string>(`return document.querySelector(arguments[0])?.value ?? "";`, text)) ?? "").includes("first"), 30_000);
    await typeInto(s, text, `server {\n  listen 80;\n  server_name ${site};\n  no_such_directive on;\n}\n`);
    await press(s, byTestId("nginx-edit"), "Save");
    assert.match(await toastWith(s, "Could not write"), /no_such_directive/);
    assert.ok(await s.find(byTestId("nginx-edit")), "a refused save leaves the dialog open");
    await typeInto(s, text, `server {\n  listen 80;\n  server_name ${site};\n  return 200 "second";\n}\n`);
    await press(s, byTestId("nginx-edit"), "Save");
    await toastWith(s, "Nginx config saved");
    await waitFor("the dialog to close", async () => (await s.findAll(byTestId("nginx-edit"))).length === 0);
    NginxHost.reload();
    await NginxHost.serves(site, "second");
  });

  it("reloads, disables and removes after the confirmation naming the files", async () => {
    const site = nginx.site("proxy");
    await press(s, tab, "Reload");
    await toastWith(s, "Nginx reloaded");
    await press(s, row(site), "Disable");
    await waitFor("the site disabled", async () => (await texts(s, row(site))).some((t) => t.includes("disabled")), 30_000);
    assert.equal(linked(site), false);
    await press(s, row(site), "Remove");
    const asked = await answerConfirm(s, `Remove the site ${site}?`, "Cancel");
    assert.ok(asked.includes(join(AVAILABLE, site)), asked);
    assert.ok(existsSync(join(AVAILABLE, site)), "a cancel removes nothing");
    await press(s, row(site), "Remove");
    await answerConfirm(s, `Remove the site ${site}?`, "Remove site");
    await waitFor("the row gone", async () => (await s.findAll(row(site))).length === 0, 30_000);
    assert.equal(existsSync(join(AVAILABLE, site)), false);
  });
});
