// The cloud account's other flows in real windows against the loopback cloud double: folders,
// snippets and a server with its sealed password following the account; two conflicts settled from
// the conflicts banner; the inventory and the audit log exported through the save dialog; and a build
// without a cloud saying sign-in is unavailable. (Password change and account change: cloud_password.)
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { Driver, waitFor } from "../lib/harness.js";
import { drawn, screenshotRoot } from "../lib/drawn.js";
import {
  closeAccount,
  closeDevice,
  focusWindow,
  openAccount,
  openDevice,
  pageText,
  raise,
  register,
  signIn,
  startCloudDouble,
  syncState,
  textShown,
  type CloudDouble,
  type Device,
} from "../lib/cloud.js";
import { startKeyring, type Keyring } from "../lib/keyring.js";
import { Sshd, TEST_PASSWORD, TEST_USER } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { addServer, byTestId, clickButton, connectRow, frame, openSessionState, renameServer, serverRow, trustHostKey, typeInto } from "../lib/ui.js";
import { findWindow, focusWindow as focusX, pressKeys } from "../lib/x11.js";

const EMAIL = "team-lead@test.example";
const PASSWORD = "the first account password";

const rowIdOf = (s: Session, label: string) =>
  s.execute<string | null>(
    `const r = [...document.querySelectorAll('.k-server-row')].find((x) => x.querySelector('.k-server-label')?.firstChild?.textContent === arguments[0]);
     return r ? r.dataset.testid.slice("server-row-".length) : null;`,
    label,
  );
const serverLabels = (s: Session) =>
  s.execute<string[]>(`return [...document.querySelectorAll('.k-server-row:not([data-testid="server-row-local"]) .k-server-label')].map((x) => x.firstChild?.textContent ?? '');`);
/** The server labels drawn inside the folder group headed `name`. */
const labelsInFolder = (s: Session, name: string) =>
  s.execute<string[] | null>(
    `const g = [...document.querySelectorAll('.k-server-group')].find((x) => x.querySelector('.k-server-group-toggle span')?.textContent === arguments[0]);
     return g ? [...g.querySelectorAll('.k-server-label')].map((x) => x.firstChild?.textContent ?? '') : null;`,
    name,
  );

/** The home screen with the servers panel in the sidebar. */
async function home(s: Session): Promise<void> {
  await s.click(await s.find(byTestId("tab-home")));
  if (!(await s.findAll(byTestId("servers-panel"))).length) await s.click(await s.find(byTestId("rail-servers")));
  await waitFor("the servers panel", () => s.find(byTestId("servers-panel")));
}

/** Accepts the save dialog titled `title` with the file name it proposes. */
async function acceptSaveDialog(title: string): Promise<void> {
  const win = await waitFor(`the save dialog "${title}"`, () => findWindow(title).catch(() => null), 20_000);
  await focusX(win.id);
  await pressKeys("Return");
}

describe("the cloud account: what follows it, settling conflicts, exports", () => {
  const folder = mkdtempSync("/tmp/kavrin-e2e-cloud-account-");
  let cloud: CloudDouble;
  let target: Sshd;
  let a: Device;
  let b: Device;

  before(async () => {
    cloud = await startCloudDouble(folder);
    target = await Sshd.start();
    a = await openDevice(folder, "a", cloud.origin);
    b = await openDevice(folder, "b", cloud.origin);
  });

  after(async () => {
    for (const d of [a, b]) await closeDevice(d);
    await target?.close();
    cloud?.stop();
    rmSync(folder, { recursive: true, force: true });
  });

  it("a folder, a snippet and a server with its sealed password follow the account to another device", async () => {
    await register(a.s, EMAIL, PASSWORD, "Lead");
    await home(a.s);
    await a.s.click(await a.s.find('button[aria-label="New folder"]'));
    await typeInto(a.s, "#k-prompt-field", "Production");
    await clickButton(a.s, byTestId("prompt-dialog"), "Create");
    await addServer(a.s, { label: "shared-target", host: "127.0.0.1", port: target.port, username: TEST_USER, password: TEST_PASSWORD, folder: "Production" });
    await connectRow(a.s, "shared-target");
    await trustHostKey(a.s);
    assert.equal((await openSessionState(a.s, "shared-target")).connection, "live");
    await a.s.click(await a.s.find(byTestId("rail-snippets")));
    await a.s.click(await waitFor("New snippet", () => a.s.find(byTestId("snippet-new"))));
    await typeInto(a.s, byTestId("snippet-name"), "Disk use");
    await typeInto(a.s, byTestId("snippet-command"), "df -h /srv");
    await a.s.click(await a.s.find(byTestId("snippet-save")));
    await textShown(a.s, "df -h /srv");
    await signIn(b.s, EMAIL, PASSWORD);
    await home(b.s);
    const inFolder = await waitFor("the server in its folder on the second device", async () => {
      await focusWindow(b.s);
      const labels = await labelsInFolder(b.s, "Production");
      return labels?.includes("shared-target") ? labels : null;
    }, 30_000);
    assert.deepEqual(inFolder, ["shared-target"]);
    await b.s.click(await b.s.find(byTestId("rail-snippets")));
    await waitFor("the snippet on the second device", async () => {
      await focusWindow(b.s);
      return (await pageText(b.s)).includes("df -h /srv");
    }, 30_000);
    assert.ok((await pageText(b.s)).includes("Disk use"));
    await raise(b);
    await screenshotRoot("cloud-account-folder-and-snippet");

    // The password was sealed on the first device; the second opens it with the vault key the account
    // password unwrapped, and the host key came with the sync: the connect asks nothing.
    await connectRow(b.s, "shared-target");
    const st = await waitFor("the session on the second device", async () => {
      const asked = await b.s.findAll(`${byTestId("host-key-dialog")}, ${byTestId("credentials-dialog")}`);
      if (asked.length) throw new Error("the connect asked a question");
      const tabs = await b.s.findAll('[data-testid^="session-tab-"]');
      return tabs.length ? openSessionState(b.s, "shared-target") : null;
    }, 30_000);
    assert.equal(st.connection, "live");
  });

  it("settles two conflicts from the banner: one keeps this device's edit, one the cloud's", async () => {
    await home(a.s);
    const alpha = await rowIdOf(a.s, "shared-target");
    assert.ok(alpha);
    await addServer(a.s, { label: "second-box", host: "127.0.0.9", port: 2200, username: "ops" });
    const beta = await rowIdOf(a.s, "second-box");
    assert.ok(beta);
    await waitFor("the second server on the other device", async () => {
      await focusWindow(b.s);
      await home(b.s);
      return serverRow(b.s, "second-box");
    }, 30_000);

    // The service refuses both records, forced or not, until the fault is lifted: each lands in the banner.
    cloud.faults([{ method: "POST", path: "/api/v1/sync/push", conflict_ids: [alpha, beta] }]);
    await renameServer(a.s, "shared-target", "target-mine");
    await renameServer(a.s, "second-box", "box-mine");
    const banner = await waitFor("both conflicts in the banner", async () => {
      await focusWindow(a.s);
      const d = await drawn(a.s, byTestId("conflicts-banner"));
      return d?.shown && d.text.includes("2 sync conflicts") ? d : undefined;
    }, 30_000);
    assert.ok(banner.text.includes("This device and the cloud both changed the same record. Local edits are kept until you choose."), banner.text);
    const rows = await a.s.execute<string[]>(`return [...document.querySelectorAll('[data-testid="conflict-row"]')].map((r) => r.innerText);`);
    assert.ok(rows.some((r) => r.includes("servers: target-mine")) && rows.some((r) => r.includes("servers: box-mine")), rows.join(" | "));
    // A later pull does not undo the edits that wait for a choice.
    await focusWindow(a.s);
    await waitFor("a sync", async () => (await syncState(a.s)) === "synced");
    assert.deepEqual((await serverLabels(a.s)).filter((l) => l.endsWith("-mine")).sort(), ["box-mine", "target-mine"]);
    await raise(a);
    await screenshotRoot("cloud-account-conflicts");

    cloud.faults([]);
    const press = (label: string, button: string) =>
      a.s.execute(
        `const r = [...document.querySelectorAll('[data-testid="conflict-row"]')].find((x) => x.innerText.includes(arguments[0]));
         [...r.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[1]).click();`,
        label,
        button,
      );
    await press("target-mine", "Keep mine");
    await waitFor("one conflict left", async () => (await a.s.findAll(byTestId("conflict-row"))).length === 1);
    await press("box-mine", "Keep cloud");
    await waitFor("the banner to go", async () => (await a.s.findAll(byTestId("conflicts-banner"))).length === 0);
    await home(a.s);
    await waitFor("the cloud's name back", () => serverRow(a.s, "second-box"));
    assert.equal(await serverRow(a.s, "box-mine"), null);
    assert.ok(await serverRow(a.s, "target-mine"));

    // The other device sees the kept edit and not the dropped one, also after another run on the first.
    await focusWindow(a.s);
    await waitFor("the kept edit on the other device", async () => {
      await focusWindow(b.s);
      return serverRow(b.s, "target-mine");
    }, 30_000);
    assert.ok(await serverRow(b.s, "second-box"));
    assert.equal(await serverRow(b.s, "box-mine"), null);
    assert.equal(await serverRow(a.s, "box-mine"), null);
  });

  it("exports the inventory and the audit log through the save dialog", async () => {
    await openAccount(a.s);
    await waitFor("the account view", () => a.s.find(byTestId("account-view")));
    await a.s.click(await a.s.find(byTestId("export-inventory")));
    await acceptSaveDialog("Export inventory");
    const exported = await waitFor("the export file", async () => readdirSync(a.home).find((f) => /^kavrin-export-[0-9a-f-]{8}\.json$/.test(f)), 20_000);
    await textShown(a.s, "Inventory export downloaded");
    const text = readFileSync(join(a.home, exported), "utf8");
    assert.ok(text.startsWith('{\n  "'), "pretty-printed with two spaces");
    const bundle = JSON.parse(text) as Record<string, Record<string, unknown>[]>;
    assert.deepEqual(bundle.folders!.map((f) => f.name), ["Production"]);
    assert.deepEqual(bundle.servers!.map((s) => s.label).sort(), ["second-box", "target-mine"]);
    assert.deepEqual(bundle.snippets!.map((s) => s.command), ["df -h /srv"]);
    const sealed = bundle.servers!.find((s) => s.label === "target-mine")!;
    assert.ok(typeof sealed.secret_ciphertext === "string" && sealed.secret_ciphertext.length > 20, "the credential as ciphertext");
    assert.ok(!text.includes(TEST_PASSWORD), "no password in the clear");

    await a.s.click(await a.s.find(byTestId("export-audit")));
    await acceptSaveDialog("Export audit log");
    const day = new Date().toISOString().slice(0, 10);
    const csv = await waitFor("the audit file", async () => (readdirSync(a.home).includes(`kavrin-audit-${day}.csv`) ? readFileSync(join(a.home, `kavrin-audit-${day}.csv`), "utf8") : null), 20_000);
    const lines = csv.trim().split(/\r?\n/);
    assert.equal(lines[0], "created_at,action,server_label,host,device_name");
    // One connect from each device, named as the server was named then.
    const connects = lines.slice(1).filter((l) => l.includes(",connect,shared-target,127.0.0.1:" + target.port + ","));
    assert.equal(connects.length, 2, csv);
    await textShown(a.s, `Exported ${lines.length - 1} audit events`);
    await raise(a);
    await screenshotRoot("cloud-account-exports");
    await closeAccount(a.s);
  });
});

describe("a build without a cloud service", () => {
  let driver: Driver | undefined;
  let keyring: Keyring | undefined;
  after(() => {
    driver?.stop();
    keyring?.stop();
  });

  it("works on its own and says sign-in is unavailable", async () => {
    const data = mkdtempSync("/tmp/kavrin-e2e-nocloud-");
    try {
      // A keyring of its own: the run's shared one holds the other windows' sign-in.
      keyring = await startKeyring();
      driver = await Driver.start({ XDG_DATA_HOME: data, DBUS_SESSION_BUS_ADDRESS: keyring.address });
      const s = await driver.session();
      await frame(s);
      assert.equal(await syncState(s), "signed-out");
      await s.click(await s.find(byTestId("titlebar-account")));
      const note = await waitFor("the note", () => s.find(byTestId("account-not-configured")));
      assert.equal(await s.text(note), "The cloud service is not configured in this build. Kavrin works fully on this computer without an account.");
      assert.equal((await s.findAll(byTestId("auth-email"))).length, 0);
      await screenshotRoot("cloud-not-configured");
      await closeAccount(s);
      await addServer(s, { label: "local-only", host: "127.0.0.1", port: 22, username: "me" });
      assert.equal((await s.findAll(byTestId("cloud-banner"))).length, 0);
      await s.close();
    } finally {
      rmSync(data, { recursive: true, force: true });
    }
  });
});
