// The certificates and firewall tabs in the window, through a loopback sshd as the password-sudo
// user, with the harness's fake certbot (it never reaches the network) and ufw (it never touches
// netfilter) and the machine's nginx: a certificate issued from the nginx tab's edit dialog and
// renewed in the certificates tab; the firewall enabled, a rule added and deleted, and the ports of
// the saved remote forwards (not the local ones) allowed.
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { screenshotRoot } from "../lib/drawn.js";
import { waitFor } from "../lib/harness.js";
import { NginxHost } from "../lib/realServers.js";
import { addTile, connectWithSudo, DIALOG, fakeCalls, fakeTools, openServiceTab, press, texts, toastWith } from "../lib/serviceTabs.js";
import { freePort, Sshd } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { byTestId, choose, openWindow, typeInto, type Window } from "../lib/ui.js";

describe("the certificates and firewall tabs", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  let nginx: NginxHost;
  let fakes = "";

  before(async () => {
    nginx = await NginxHost.start();
    const tools = fakeTools({
      systemctl: { rules: [{ argv: ["reload", "nginx"] }] },
      certbot: { certificates: [] },
      ufw: { active: false, entries: [] },
    });
    fakes = tools.dir;
    server = await Sshd.start({ extra: tools.sshdExtra });
    w = await openWindow();
    s = w.s;
    await connectWithSudo(s, "tls", server);
  });

  after(async () => {
    await w?.close();
    await server?.close();
    await nginx?.close();
    if (fakes) rmSync(fakes, { recursive: true, force: true });
  });

  it("issues a certificate from the nginx tab and renews it in the certificates tab", async () => {
    const site = nginx.site("tls");
    writeFileSync(join("/etc/nginx/sites-available", site), `server {\n  listen 80;\n  server_name ${site};\n  return 200 "tls";\n}\n`);
    await openServiceTab(s, "nginx", byTestId("nginx-tab"));
    const row = `${DIALOG} [data-testid="nginx-site"][data-site="${site}"]`;
    await waitFor("the site", () => s.find(row), 30_000);
    await press(s, row, "Edit");
    await waitFor("the file read", () => s.find(`${byTestId("nginx-edit")} textarea`), 30_000);
    await s.click(await s.find(`${byTestId("nginx-edit")} button[aria-label="HTTPS (certbot)"]`));
    await typeInto(s, "#nginx-tls-email", "ops@example.com");
    await press(s, byTestId("nginx-edit"), "Save");
    await toastWith(s, "Nginx config saved and certificate issued", 60_000);
    const issued = fakeCalls(fakes, "certbot").find((argv) => argv.includes("--nginx"));
    assert.ok(issued?.includes(site), `certbot --nginx for the site: ${JSON.stringify(issued)}`);
    await press(s, DIALOG, "Close");

    await addTile(s, "certbot");
    await openServiceTab(s, "certbot", byTestId("certs-tab"));
    const cert = `${DIALOG} [data-testid="cert-row"]`;
    const rows = await waitFor("the certificate", async () => {
      const t = await texts(s, cert);
      return t.length ? t : null;
    }, 30_000);
    assert.ok(rows.some((r) => r.includes(site)), rows.join(" | "));
    const name = await s.execute<string>(`return document.querySelector(arguments[0]).dataset.cert;`, cert);
    await press(s, cert, "Renew");
    await toastWith(s, `Renewed ${name}`);
    assert.ok(fakeCalls(fakes, "certbot").some((argv) => argv.includes("renew") && argv.includes(name)), "certbot renew --cert-name");
    await screenshotRoot("certs-tab");
    await press(s, DIALOG, "Close");
  });

  it("enables the firewall, adds a rule and deletes it", async () => {
    await addTile(s, "ufw");
    await openServiceTab(s, "ufw", byTestId("firewall-tab"));
    const tab = `${DIALOG} ${byTestId("firewall-tab")}`;
    const state = async () => (await texts(s, `${tab} .k-svc-header .k-badge`))[0];
    await waitFor("inactive", async () => (await state()) === "inactive", 30_000);
    await press(s, tab, "Enable");
    await waitFor("active", async () => (await state()) === "active", 30_000);
    await typeInto(s, "#ufw-port", "8080/tcp");
    await press(s, tab, "Add rule");
    await toastWith(s, "Rule added");
    const rules = `${tab} [data-testid="ufw-rule"]`;
    await waitFor("the rule listed", async () => (await texts(s, rules)).some((t) => t.includes("8080/tcp")), 30_000);
    const with8080 = async () => (await texts(s, rules)).filter((t) => t.includes("8080/tcp")).length;
    const before = await with8080();
    await s.execute(
      `const r = [...document.querySelectorAll(arguments[0])].find((x) => x.textContent.includes('8080/tcp'));
       r.querySelector('button[aria-label="Delete rule"]').click();`,
      rules,
    );
    await waitFor("the rule gone", async () => (await with8080()) < before, 30_000);
    assert.ok(fakeCalls(fakes, "ufw").some((argv) => argv[0] === "delete"), "ufw delete");
    await screenshotRoot("firewall-tab");
    await press(s, DIALOG, "Close");
    await waitFor("the dialog to close", async () => (await s.findAll(DIALOG)).length === 0);
  });

  it("offers the ports of the saved remote forwards only, and allows them", async () => {
    // Two saved forwards on the profile: a local one (it listens on this computer) and a remote one.
    await s.click(await s.find(byTestId("rail-forwards")));
    await waitFor("the forwards panel", () => s.findByText(byTestId("forwards-panel"), "Port forwards"));
    const local = await freePort();
    const remote = await freePort();
    for (const [label, port] of [["Local (\u2212L)", local], ["Remote (\u2212R)", remote]] as const) {
      await choose(s, "Type", label);
      await typeInto(s, byTestId("forward-bind-host"), "127.0.0.1");
      await typeInto(s, byTestId("forward-bind-port"), String(port));
      await typeInto(s, byTestId("forward-target-host"), "127.0.0.1");
      await typeInto(s, byTestId("forward-target-port"), String(server.port));
      await s.click(await s.find(byTestId("forward-open")));
      await waitFor(`the forward on ${port}`, () => s.findByText(byTestId("forwards-list"), `127.0.0.1:${port}`), 20_000);
    }
    await openServiceTab(s, "ufw", byTestId("firewall-tab"));
    const strip = `${DIALOG} ${byTestId("ufw-forward-ports")}`;
    const text = await waitFor("the forward ports", () => s.findByText(strip, "Open ports from saved forwards"), 30_000).then(() => texts(s, strip));
    assert.equal(text[0]?.replace(/Allow$/, ""), `Open ports from saved forwards: ${remote}`);
    await press(s, strip, "Allow");
    await toastWith(s, "Forward ports allowed");
    const allowed = fakeCalls(fakes, "ufw").filter((argv) => argv[0] === "allow").map((argv) => argv.join(" "));
    assert.ok(allowed.some((a) => a.includes(String(remote))), allowed.join(" | "));
    assert.ok(!allowed.some((a) => a.includes(String(local))), `the local forward's port stays closed: ${allowed.join(" | ")}`);
    await press(s, DIALOG, "Close");
  });
});
