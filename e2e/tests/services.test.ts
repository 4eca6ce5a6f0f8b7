// The Services view in the real window, against a loopback OpenSSH server whose test user sees the
// fake apt-get and systemctl (e2e/lib/serverFakes.ts), and the cloud double's signed recipe catalogue.
// One window and one session for the file: a recipe from the user's recipes folder is added (its
// install run streams into Activity and the tile turns installed), tiles are hidden and uninstalled,
// Extensions sync from the double with one bad signature, and a recipe's panel runs its own script
// inside its sandbox and probes through the bridge, installing only after the user confirms.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { register, textShown } from "../lib/cloud.js";
import { drawn, screenshotRoot } from "../lib/drawn.js";
import { waitFor } from "../lib/harness.js";
import type { ServerWithFakes } from "../lib/serverFakes.js";
import { servicesRig, type ServicesRig } from "../lib/services.js";
import { TEST_PASSWORD } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { byTestId } from "../lib/ui.js";

// The recipe's state lives in the scenario folder, which the server's exec channels name.
const DEMO = `id: e2e-demo
name: E2E Demo
version: 1
summary: A package for the window test
detect: test -e "$KAVRIN_FAKE_HOME/e2e-demo.installed"
install:
  - name: Install the package
    run: sudo -n apt-get install -y e2e-demo
  - name: Mark it installed
    run: touch "$KAVRIN_FAKE_HOME/e2e-demo.installed"
uninstall:
  - name: Remove the package
    run: sudo -n apt-get remove -y e2e-demo
  - name: Unmark it
    run: rm -f "$KAVRIN_FAKE_HOME/e2e-demo.installed"
`;
const PANEL_RECIPE = `id: e2e-panel
name: Panel Demo
version: 2
summary: A recipe with a panel
detect: echo panel-demo-detected
install:
  - name: Install
    run: sudo -n apt-get install -y e2e-panel
`;
// The panel's own script runs at once: it reports whether it can reach the window (it must not), then
// asks the host for a probe and shows the answer; its button asks for an install.
const PANEL = `<p id="out">script not run</p><p id="probe">no answer</p><button id="install">Install</button>
<script>
  var out = document.getElementById("out");
  try { void parent.document.body; out.textContent = "reached the window"; }
  catch (e) { out.textContent = "isolated"; }
  if (window.__KAVRIN__) out.textContent = "has the bridge";
  addEventListener("message", function (e) {
    var d = e.data;
    if (!d || d.type !== "kavrin.result") return;
    document.getElementById("probe").textContent = d.request + " " + (d.ok ? (d.probe ? d.probe.state : "ok") : "refused: " + d.error);
  });
  parent.postMessage({ type: "kavrin.probe" }, "*");
  document.getElementById("install").onclick = function () { parent.postMessage({ type: "kavrin.install" }, "*"); };
</script>`;

// The grid's tiles in their order, as [id, state] (an object's key order does not survive WebDriver).
const tileList = (s: Session) =>
  s.execute<[string, string][]>(`return [...document.querySelectorAll('[data-testid="service-tile"]')].map((t) => [t.dataset.tileId, t.dataset.state]);`);
const tileStates = async (s: Session): Promise<Record<string, string>> => Object.fromEntries(await tileList(s));
const runShown = (s: Session, title: string) =>
  s.execute<{ status: string; text: string } | null>(
    `for (const r of document.querySelectorAll('[data-testid="service-run"]'))
       if (r.innerText.startsWith(arguments[0])) return { status: r.dataset.status, text: r.innerText };
     return null;`,
    title,
  );

describe("the Services view", () => {
  let rig: ServicesRig;
  let s: Session;
  let fakes: ServerWithFakes;

  before(async () => {
    rig = await servicesRig("services", { "e2e-demo": DEMO }, { sudoPassword: TEST_PASSWORD });
    ({ s, fakes } = rig);
    rig.publish([
      { recipe_id: "e2e-panel", version: 2, yaml_body: PANEL_RECIPE, panel_html: PANEL },
      { recipe_id: "e2e-forged", version: 1, yaml_body: PANEL_RECIPE.replace(/e2e-panel/g, "e2e-forged"), other_key: true },
    ]);
  });

  after(() => rig?.close());

  it("adds a recipe from the recipes folder: its run streams into Activity and the tile turns installed", async () => {
    // The seven default tiles, each with a probed state (system tools are always healthy).
    const first = await waitFor("the probed grid", async () => {
      const t = await tileList(s);
      return t.length === 7 && !t.some(([, state]) => state === "unknown") ? t : null;
    }, 30_000);
    assert.deepEqual(first.map(([id]) => id), ["docker", "nginx", "postgresql", "redis", "github", "systemd", "processes"]);
    assert.equal(Object.fromEntries(first).systemd, "healthy");

    await s.click(await s.find(byTestId("services-add")));
    const entry = await waitFor("the recipe in the add dialog", () => drawn(s, `${byTestId("add-service")} [data-tile-id="e2e-demo"]`));
    assert.match(entry.text, /E2E Demo[\s\S]*Will install/);
    await s.click(await s.find(`${byTestId("add-service")} [data-tile-id="e2e-demo"]`));

    const done = await waitFor("the install run to finish", async () => {
      const r = await runShown(s, "Install E2E Demo");
      return r && r.status !== "running" && r.status !== "preparing" ? r : null;
    }, 60_000);
    assert.equal(done.status, "completed", done.text);
    assert.match(done.text, /Reading package lists\.\.\. Done/);
    assert.match(done.text, /· 2\/2/);
    // apt-get ran as root through sudo, with the recipe's arguments.
    const apt = fakes.calls("apt-get");
    assert.deepEqual(apt.map((c) => [c.argv.join(" "), c.uid]), [["install -y e2e-demo", 0]]);
    await waitFor("the tile to turn installed", async () => (await tileStates(s))["e2e-demo"] === "installed", 30_000);
    await textShown(s, "Installed E2E Demo");
    await screenshotRoot("services-installed");
  });

  it("hides a tile, and uninstalls another, which leaves the grid as its run starts", async () => {
    await s.jsClick(await s.find('[data-tile-id="redis"] [data-testid="tile-remove"]'));
    await s.click(await waitFor("Hide from grid", () => s.find(byTestId("remove-hide"))));
    await waitFor("redis to leave the grid", async () => !("redis" in (await tileStates(s))));
    assert.deepEqual(fakes.calls("apt-get").length, 1, "hiding runs nothing on the server");

    await s.jsClick(await s.find('[data-tile-id="e2e-demo"] [data-testid="tile-remove"]'));
    await s.click(await waitFor("Uninstall", () => s.find(byTestId("remove-uninstall"))));
    await waitFor("the tile to leave the grid", async () => !("e2e-demo" in (await tileStates(s))));
    const done = await waitFor("the uninstall run to finish", async () => {
      const r = await runShown(s, "Remove E2E Demo");
      return r && r.status === "completed" ? r : null;
    }, 60_000);
    assert.match(done.text, /Reading package lists/);
    assert.deepEqual(fakes.calls("apt-get").map((c) => c.argv.join(" ")), ["install -y e2e-demo", "remove -y e2e-demo"]);
    assert.deepEqual((await tileList(s)).map(([id]) => id), ["docker", "nginx", "postgresql", "github", "systemd", "processes"]);
  });

  it("syncs Extensions from the cloud double and reports the one bad signature", async () => {
    await register(s, "services@example.test", "services-pw-1234", "Services");
    await s.click(await s.find(byTestId("titlebar-settings")));
    await s.click(await waitFor("the Privacy tab", () => s.find(byTestId("settings-tab-privacy"))));
    const sync = await waitFor("the enabled Sync button", async () => {
      const b = await drawn(s, byTestId("extensions-sync"));
      return b && (await s.execute<boolean>(`return !document.querySelector('[data-testid="extensions-sync"]').disabled;`)) ? b : null;
    });
    assert.ok(sync.shown);
    await s.click(await s.find(byTestId("extensions-sync")));
    await textShown(s, "Installed 1; failed: e2e-forged@1 (bad signature)");
    const row = await waitFor("the installed package", () => drawn(s, `${byTestId("extensions-installed")} [data-recipe-id="e2e-panel"]`));
    assert.match(row.text, /e2e-panel[\s\S]*YAML \+ panel/);
    assert.ok(!(await drawn(s, '[data-recipe-id="e2e-forged"]')), "the forged package was not stored");
    await screenshotRoot("services-extensions");
    await s.execute(`document.querySelector('[role="dialog"] button[aria-label="Close"]')?.click();`);
  });

  it("opens the recipe's panel: its script runs sandboxed, probes through the bridge and installs only after confirming", async () => {
    await s.click(await s.find(byTestId("services-add")));
    await s.click(await waitFor("the panel recipe", () => s.find(`${byTestId("add-service")} [data-tile-id="e2e-panel"]`)));
    // It probes installed (its detect succeeds), so adding pins it without installing.
    await waitFor("the panel tile", async () => (await tileStates(s))["e2e-panel"] === "installed", 30_000);
    await s.click(await s.find('[data-tile-id="e2e-panel"] .k-service-tile'));
    const frame = await waitFor("the panel frame", () => s.find(byTestId("plugin-panel")), 20_000);
    assert.equal(await s.execute<string>(`return document.querySelector('[data-testid="plugin-panel"]').getAttribute('sandbox');`), "allow-scripts");

    await s.switchToFrame(frame);
    try {
      const seen = await waitFor("the panel's own script and its probe answer", async () => {
        const t = await s.execute<string>("return document.body ? document.body.innerText : '';");
        return t.includes("kavrin.probe") ? t : null;
      }, 20_000);
      assert.match(seen, /isolated/);
      assert.match(seen, /kavrin\.probe installed/);
      await s.execute("document.getElementById('install').click();");
    } finally {
      await s.switchToFrame(null);
    }
    // The install asks first; declining starts nothing.
    await textShown(s, "Install e2e-panel?");
    await s.click(await waitFor("Cancel", () => s.findByText('[role="alertdialog"] button, [role="dialog"] button', "Cancel")));
    // A request posted by the window itself (not the panel's frame) is ignored: no question appears.
    await s.execute(`window.postMessage({ type: "kavrin.install" }, "*");`);
    await new Promise((r) => setTimeout(r, 1000));
    assert.ok(!(await textShownNow(s, "Install e2e-panel?")));
    assert.deepEqual(fakes.calls("apt-get").filter((c) => c.argv.includes("e2e-panel")), []);
    // Asked again and confirmed: the install runs.
    await s.switchToFrame(await s.find(byTestId("plugin-panel")));
    await s.execute("document.getElementById('install').click();");
    await s.switchToFrame(null);
    await textShown(s, "Install e2e-panel?");
    await s.click(await waitFor("Install", () => s.findByText('[role="alertdialog"] button, [role="dialog"] button', "Install")));
    await waitFor("the panel's install on the server", async () => fakes.calls("apt-get").some((c) => c.argv.includes("e2e-panel")), 60_000);
    await screenshotRoot("services-panel");
  });
});

const textShownNow = async (s: Session, text: string) => (await s.execute<string>("return document.body.innerText;")).includes(text);
