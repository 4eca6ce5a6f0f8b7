// A password change and an account change in real windows against the loopback cloud double. The
// first device changes the account password with its vault at level off: the vault is wrapped again
// under the new password, so a device that never held the vault key opens the synced credentials with
// it, while the sessions of the other devices end. Then another account signs in on that device and
// the previous account's copy is wiped there, and only there.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { waitFor } from "../lib/harness.js";
import { screenshotRoot } from "../lib/drawn.js";
import {
  closeAccount,
  closeDevice,
  focusWindow,
  INVOKE,
  openAccount,
  openDevice,
  pageText,
  raise,
  register,
  signIn,
  signOut,
  startCloudDouble,
  syncState,
  textShown,
  type CloudDouble,
  type Device,
} from "../lib/cloud.js";
import { Sshd, TEST_PASSWORD, TEST_USER } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { addServer, byTestId, clickButton, connectRow, openSessionState, serverRow, trustHostKey, typeInto } from "../lib/ui.js";

const EMAIL = "vault-owner@test.example";
const PASSWORD = "the first account password";
const NEW_PASSWORD = "a second, longer account password";
const OTHER = "someone-else@test.example";

const serverLabels = (s: Session) =>
  s.execute<string[]>(`return [...document.querySelectorAll('.k-server-row:not([data-testid="server-row-local"]) .k-server-label')].map((x) => x.firstChild?.textContent ?? '');`);

/** The home screen with the servers panel in the sidebar. */
async function home(s: Session): Promise<void> {
  await s.click(await s.find(byTestId("tab-home")));
  if (!(await s.findAll(byTestId("servers-panel"))).length) await s.click(await s.find(byTestId("rail-servers")));
  await waitFor("the servers panel", () => s.find(byTestId("servers-panel")));
}

describe("a password change and another account on the same device", () => {
  const folder = mkdtempSync("/tmp/kavrin-e2e-cloud-password-");
  let cloud: CloudDouble;
  let target: Sshd;
  let a: Device;
  let b: Device;
  let c: Device | undefined;

  before(async () => {
    cloud = await startCloudDouble(folder);
    target = await Sshd.start();
    a = await openDevice(folder, "a", cloud.origin);
    b = await openDevice(folder, "b", cloud.origin);
    // The first device: the account, a server with a sealed password and its host key trusted.
    await register(a.s, EMAIL, PASSWORD, "Owner");
    await addServer(a.s, { label: "target-mine", host: "127.0.0.1", port: target.port, username: TEST_USER, password: TEST_PASSWORD });
    await connectRow(a.s, "target-mine");
    await trustHostKey(a.s);
    await signIn(b.s, EMAIL, PASSWORD);
    await home(b.s);
    await waitFor("the server on the second device", async () => {
      await focusWindow(b.s);
      return serverRow(b.s, "target-mine");
    }, 30_000);
  });

  after(async () => {
    for (const d of [a, b, c]) await closeDevice(d);
    await target?.close();
    cloud?.stop();
    rmSync(folder, { recursive: true, force: true });
  });

  it("a password change re-wraps the vault: other sessions end, and a new device opens the credentials with the new password", async () => {
    await openAccount(a.s);
    await typeInto(a.s, byTestId("pw-current"), PASSWORD);
    await typeInto(a.s, byTestId("pw-new"), NEW_PASSWORD);
    await typeInto(a.s, byTestId("pw-confirm"), NEW_PASSWORD);
    await a.s.click(await a.s.find(byTestId("pw-update")));
    await textShown(a.s, "Password updated");
    await closeAccount(a.s);

    // The second device's tokens were revoked: its next run ends its session with the notice.
    await waitFor("the second device signed out", async () => {
      await focusWindow(b.s);
      return (await syncState(b.s)) === "signed-out";
    }, 30_000);
    await textShown(b.s, "Session expired");
    await openAccount(b.s);
    await typeInto(b.s, byTestId("auth-email"), EMAIL);
    await typeInto(b.s, byTestId("auth-password"), PASSWORD);
    await clickButton(b.s, byTestId("account-dialog"), "Sign in");
    await waitFor("the old password refused", async () => (await b.s.findAll(byTestId("auth-error"))).length > 0 && (await pageText(b.s)).includes("Invalid email or password."));
    await closeAccount(b.s);
    await signIn(b.s, EMAIL, NEW_PASSWORD);

    // A device that never held the vault key: only the account password's new wrap can open it.
    c = await openDevice(folder, "c", cloud.origin);
    await signIn(c.s, EMAIL, NEW_PASSWORD);
    await home(c.s);
    await waitFor("the servers on the new device", () => serverRow(c!.s, "target-mine"), 30_000);
    await connectRow(c.s, "target-mine");
    const st = await waitFor("the session on the new device", async () => {
      const asked = await c!.s.findAll(`${byTestId("host-key-dialog")}, ${byTestId("credentials-dialog")}, ${byTestId("vault-dialog")}`);
      if (asked.length) throw new Error("the connect asked a question");
      return (await c!.s.findAll('[data-testid^="session-tab-"]')).length ? openSessionState(c!.s, "target-mine") : null;
    }, 30_000);
    assert.equal(st.connection, "live");
    await raise(c);
    await screenshotRoot("cloud-password-new-device");
  });

  it("another account's sign-in wipes the previous account's copy; the first account keeps its data", async () => {
    const d = c!;
    await signOut(d.s, "keep");
    await home(d.s);
    assert.ok(await serverRow(d.s, "target-mine"), "keeping leaves the copy");
    // The notice may be gone by the time the sign-in has finished: every notice shown is kept.
    await d.s.execute(
      `const seen = (window.__notices = new Set());
       new MutationObserver(() => document.querySelectorAll('[data-sonner-toast]').forEach((t) => seen.add(t.innerText)))
         .observe(document.body, { childList: true, subtree: true, characterData: true });`,
    );
    await register(d.s, OTHER, "another long password", "Someone");
    const notices = await d.s.execute<string[]>("return [...window.__notices];");
    assert.ok(
      notices.some((n) => n.includes("Signed in as a different account") && n.includes("Servers and snippets from the previous account were removed from this device.")),
      notices.join(" | "),
    );
    await home(d.s);
    await waitFor("the servers gone", async () => (await pageText(d.s)).includes("No servers yet"));
    await waitFor("the trusted keys gone", async () => (await d.s.execute<unknown[]>(INVOKE, "known_hosts_list", {})).length === 0);
    await raise(d);
    await screenshotRoot("cloud-password-other-account");

    // Nothing of the first account reached the second, and the first account's copy is whole.
    await focusWindow(a.s);
    await waitFor("a sync on the first device", async () => (await syncState(a.s)) === "synced");
    await home(a.s);
    assert.deepEqual(await serverLabels(a.s), ["target-mine"]);
    await home(d.s);
    assert.deepEqual(await serverLabels(d.s), []);
  });
});
