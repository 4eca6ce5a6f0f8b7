// The cloud account in two real windows against the loopback cloud double, each window a device with
// its own data folder and its own keyring: registering, turning on two-factor sign-in, signing in on
// the second device with a code, a server and a trusted host key following the account, a service
// that stops answering and comes back, revoking a device, and signing out keeping and erasing data.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { waitFor } from "../lib/harness.js";
import { drawn, screenshotRoot } from "../lib/drawn.js";
import { closeAccount, closeDevice, INVOKE, openAccount, openDevice, pageText, startCloudDouble, textShown, totp, type CloudDouble, type Device } from "../lib/cloud.js";
import { startKeyring, type Keyring } from "../lib/keyring.js";
import { Sshd, TEST_PASSWORD, TEST_USER } from "../lib/sshd.js";
import { addServer, byTestId, clickButton, connectRow, serverRow, trustHostKey, typeInto } from "../lib/ui.js";

const EMAIL = "device-owner@test.example";
const PASSWORD = "a long account password";

describe("the cloud account across two devices", () => {
  const folder = mkdtempSync("/tmp/kavrin-e2e-cloud-");
  let cloud: CloudDouble;
  let keyring: Keyring;
  let target: Sshd;
  let a: Device;
  let b: Device;

  const requests = () => cloud.requests();

  before(async () => {
    cloud = await startCloudDouble(folder);
    keyring = await startKeyring();
    target = await Sshd.start();
    a = await openDevice(folder, "a", cloud.origin);
    b = await openDevice(folder, "b", cloud.origin, { DBUS_SESSION_BUS_ADDRESS: keyring.address });
  });

  after(async () => {
    for (const d of [a, b]) await closeDevice(d);
    await target?.close();
    keyring?.stop();
    cloud?.stop();
    rmSync(folder, { recursive: true, force: true });
  });

  it("registers on the first device and turns on two-factor sign-in", async () => {
    const { s } = a;
    await openAccount(s);
    await clickButton(s, byTestId("account-dialog"), "Create an account");
    await typeInto(s, byTestId("auth-displayName"), "Owner");
    await typeInto(s, byTestId("auth-email"), ` ${EMAIL} `);
    await typeInto(s, byTestId("auth-password"), PASSWORD);
    await clickButton(s, byTestId("account-dialog"), "Sign up");
    await textShown(s, "Signed in");
    await waitFor("the synced icon", async () => (await drawn(s, byTestId("sync-status")))?.text !== undefined && (await s.execute<string>(`return document.querySelector('[data-testid="sync-status"]').dataset.state;`)) === "synced", 30_000);

    await openAccount(s);
    await waitFor("the account view", () => s.find(byTestId("account-view")));
    assert.equal(await s.text(await s.find(byTestId("account-email"))), EMAIL);
    await s.click(await s.find(byTestId("totp-setup")));
    const secret = (await s.text(await waitFor("the two-factor secret", () => s.find(byTestId("totp-secret"))))).trim();
    await s.execute(`document.querySelector('[data-testid="totp-qr"]').scrollIntoView({ block: "center" });`);
    const qr = await waitFor("the QR code drawn", async () => {
      const d = await drawn(s, byTestId("totp-qr"));
      return d?.shown ? d : undefined;
    });
    assert.ok(qr.width >= 100 && qr.width === qr.height, `a square QR code, ${qr.width}x${qr.height}`);
    assert.equal(secret, cloud.totpSecret(EMAIL));
    await screenshotRoot("cloud-two-factor-setup");
    await typeInto(s, byTestId("totp-code"), totp(secret));
    await s.click(await s.find(byTestId("totp-enable")));
    await waitFor("two-factor on", async () => (await s.text(await s.find(byTestId("account-2fa")))) === "On");
    // The device registered itself under the settings' device name.
    await waitFor("this device listed", async () => (await pageText(s)).includes("This device"));
    await closeAccount(s);
  });

  it("signs in on the second device with a code; a server and a trusted host key follow the account", async () => {
    const secret = cloud.totpSecret(EMAIL);
    await openAccount(b.s);
    await typeInto(b.s, byTestId("auth-email"), EMAIL);
    await typeInto(b.s, byTestId("auth-password"), PASSWORD);
    await clickButton(b.s, byTestId("account-dialog"), "Sign in");
    await textShown(b.s, "Two-factor authentication");
    await typeInto(b.s, byTestId("auth-code"), totp(secret));
    await clickButton(b.s, byTestId("account-dialog"), "Verify");
    await textShown(b.s, "Signed in");

    // On the first device: a server, and its host key trusted at the first connect.
    await addServer(a.s, { label: "shared-target", host: "127.0.0.1", port: target.port, username: TEST_USER, password: TEST_PASSWORD });
    await connectRow(a.s, "shared-target");
    let shown: { title: string; fingerprint: string };
    try {
      shown = await trustHostKey(a.s);
    } catch (err) {
      await screenshotRoot("cloud-no-host-key-question");
      throw err;
    }
    const aKeys = await a.s.execute<{ host: string; port: number; fingerprint: string }[]>(INVOKE, "known_hosts_list", {});
    assert.ok(aKeys.some((k) => k.port === target.port && k.fingerprint === shown.fingerprint));

    // The second device picks both up on its next run (returning to the window starts one).
    const bKey = await waitFor(
      "the host key on the second device",
      async () => {
        await b.s.execute("window.dispatchEvent(new Event('focus'));");
        const keys = await b.s.execute<{ port: number; fingerprint: string }[]>(INVOKE, "known_hosts_list", {});
        return keys.find((k) => k.port === target.port);
      },
      60_000,
    );
    assert.equal(bKey.fingerprint, shown.fingerprint);
    await waitFor("the server on the second device", () => serverRow(b.s, "shared-target"), 30_000);
    await screenshotRoot("cloud-second-device");
  });

  it("a service that stops answering shows the unreachable banner, and its recovery starts a sync", async () => {
    const { s } = b;
    cloud.faults([{ path: "/api/v1/", status: 503, body: "down for maintenance" }]);
    await s.execute("window.dispatchEvent(new Event('focus'));");
    const banner = await waitFor("the unreachable banner", async () => {
      const d = await drawn(s, byTestId("cloud-banner"));
      return d?.shown && d.text.includes("Kavrin Cloud is unreachable") ? d : undefined;
    }, 30_000);
    assert.ok(banner.text.includes("Sync and AI are paused until Cloud responds."));
    await screenshotRoot("cloud-unreachable");
    cloud.faults([]);
    const pullsBefore = requests().filter((l) => l.startsWith("GET /api/v1/sync/pull")).length;
    await clickButton(s, byTestId("cloud-banner"), "Retry");
    await waitFor("the banner to go", async () => (await s.findAll(byTestId("cloud-banner"))).length === 0, 30_000);
    await waitFor("a sync after the recovery", async () => requests().filter((l) => l.startsWith("GET /api/v1/sync/pull")).length > pullsBefore, 30_000);
  });

  it("revokes the second device from the first, and signs out keeping, then erasing, the data", async () => {
    await openAccount(a.s);
    await waitFor("two devices listed", async () => (await a.s.findAll(byTestId("device-row"))).length === 2, 30_000);
    await a.s.click(await a.s.find(byTestId("device-revoke")));
    await waitFor("the revoke question", () => a.s.find('[data-testid="confirm-dialog"]'));
    await clickButton(a.s, '[data-testid="confirm-dialog"]', "Revoke");
    await textShown(a.s, "Device revoked");
    await waitFor("one device left", async () => (await a.s.findAll(byTestId("device-row"))).length === 1);

    await a.s.click(await a.s.find(byTestId("account-signout")));
    await a.s.click(await waitFor("Keep data", () => a.s.find(byTestId("signout-keep"))));
    await waitFor("signed out", async () => (await a.s.execute<string>(`return document.querySelector('[data-testid="sync-status"]').dataset.state;`)) === "signed-out");
    await a.s.click(await a.s.find(byTestId("tab-home")));
    assert.ok(await waitFor("the kept server", () => serverRow(a.s, "shared-target")), "keeping leaves the servers");

    await openAccount(a.s);
    await typeInto(a.s, byTestId("auth-email"), EMAIL);
    await typeInto(a.s, byTestId("auth-password"), PASSWORD);
    await clickButton(a.s, byTestId("account-dialog"), "Sign in");
    const secret = cloud.totpSecret(EMAIL);
    await typeInto(a.s, byTestId("auth-code"), totp(secret));
    await clickButton(a.s, byTestId("account-dialog"), "Verify");
    await textShown(a.s, "Signed in");
    await openAccount(a.s);
    await a.s.click(await waitFor("Sign out", () => a.s.find(byTestId("account-signout"))));
    await a.s.click(await waitFor("Erase data", () => a.s.find(byTestId("signout-erase"))));
    await textShown(a.s, "The local copy was erased from this device.");
    await a.s.click(await a.s.find(byTestId("tab-home")));
    await waitFor("the server gone", async () => (await pageText(a.s)).includes("No servers yet"));
    const keys = await a.s.execute<unknown[]>(INVOKE, "known_hosts_list", {});
    assert.deepEqual(keys, []);
    await screenshotRoot("cloud-signed-out");
  });
});
