// Connecting in the real window against a loopback OpenSSH server started here: a master password,
// a server added in the dialog with its password sealed by the vault, the host-key question, the
// session tab, reconnecting after a drop and after a server restart without losing the tab, the
// saved password read back after a restart of the window and an unlock, and disconnecting, after
// which neither the core nor the server holds the connection.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { waitFor } from "../lib/harness.js";
import { Sshd, TEST_PASSWORD, TEST_USER } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { addServer, byTestId, connectRow, frame, openSessionState, openWindow, sessionTabs, setMasterPassword, trustHostKey, unlockVault, type Window } from "../lib/ui.js";

const MASTER = "correct horse battery";
const INVOKE = "return window.__KAVRIN__.invoke(arguments[0], arguments[1]);";

describe("connecting in the window", () => {
  let w: Window;
  let s: Session;
  let target: Sshd;
  const storeFile = () => join(w.dataHome, "app.kavrin.desktop", "kavrin.json");

  before(async () => {
    target = await Sshd.start();
    w = await openWindow();
    s = w.s;
  });

  after(async () => {
    await w?.close();
    await target?.close();
  });

  it("sets a master password, adds a server whose password the vault seals, trusts its host key and opens the session tab", async () => {
    await s.click(await s.find(byTestId("titlebar-vault")));
    await setMasterPassword(s, MASTER);
    await addServer(s, { label: "target", host: "127.0.0.1", port: target.port, username: TEST_USER, password: TEST_PASSWORD });
    // The settings file is written shortly after a change.
    const stored = await waitFor("the sealed server in kavrin.json", async () => {
      const text = readFileSync(storeFile(), "utf8");
      const inventory = JSON.parse(JSON.parse(text)["kavrin.inventory"] ?? "{}").state ?? {};
      const server = Object.values((inventory.servers ?? {}) as Record<string, { label: string; secretCiphertext: string }>).find((x) => x.label === "target");
      return server && server.secretCiphertext ? { text, server } : null;
    });
    assert.ok(!stored.text.includes(TEST_PASSWORD), "the password is not in kavrin.json in the clear");
    assert.ok(stored.server.secretCiphertext.length > 40, "the server holds a sealed secret");

    await connectRow(s, "target");
    const shown = await trustHostKey(s);
    assert.equal(shown.fingerprint, target.hostFingerprint);
    assert.equal(shown.title, "Unknown host key");
    const state = await openSessionState(s, "target");
    assert.equal(state.connection, "live");
    assert.match(state.status, new RegExp(`${TEST_USER}@127\\.0\\.0\\.1:${target.port}`));
  });

  it("reconnects after the server drops the connection, keeping the tab", async () => {
    const before = await sessionTabs(s);
    target.killConnections();
    await waitFor("the drop to show", async () => (await openSessionState(s, "target")).connection !== "live", 20_000);
    await waitFor("the reconnect", async () => (await openSessionState(s, "target")).connection === "live", 30_000);
    const tabs = await sessionTabs(s);
    assert.deepEqual(tabs.map((t) => t.title), before.map((t) => t.title));
  });

  it("waits while the server is down and reconnects once it is back", async () => {
    await target.stop();
    await waitFor("the reconnecting banner", async () => {
      const st = await openSessionState(s, "target");
      return st.connection === "reconnecting" && st.banner.startsWith("Connection lost");
    }, 20_000);
    // Let at least one attempt fail against the closed port before the server returns.
    await waitFor("a scheduled retry", async () => /next attempt in \d+ s/.test((await openSessionState(s, "target")).banner), 20_000);
    await target.restart();
    await waitFor("the reconnect after the restart", async () => (await openSessionState(s, "target")).connection === "live", 45_000);
    assert.equal((await sessionTabs(s)).length, 1);
  });

  it("after a restart of the window, unlocks with the master password and connects with the saved password", async () => {
    await s.close();
    s = w.s = await w.driver.session();
    await frame(s);
    await connectRow(s, "target");
    await unlockVault(s, MASTER);
    const state = await openSessionState(s, "target");
    assert.equal(state.connection, "live");
  });

  it("disconnects on request: the tab goes, the core lists no session and the server's connection is closed", async () => {
    const [tab] = await sessionTabs(s);
    assert.ok(tab, "a session tab to close");
    assert.equal((await s.execute<unknown[]>(INVOKE, "ssh_sessions", {})).length, 1);
    assert.ok(target.connectionProcesses().length > 0 && target.establishedConnections() > 0, "the server holds the connection before");
    await s.click(await s.find(`${byTestId(`session-tab-${tab.id}`)} .k-tab-close`));
    await waitFor("the tab to go", async () => (await sessionTabs(s)).length === 0);
    await waitFor("the core to list no session", async () => (await s.execute<unknown[]>(INVOKE, "ssh_sessions", {})).length === 0);
    await waitFor("the server's connection to end", async () => target.connectionProcesses().length === 0 && target.establishedConnections() === 0, 15_000);
  });
});
