// A jump host in the real window: a server set to connect through another, both host keys trusted in
// the dialog one after the other, and the session tab telling the hop.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { Sshd, TEST_PASSWORD, TEST_USER } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { addServer, connectRow, openSessionState, openWindow, trustHostKey, type Window } from "../lib/ui.js";

describe("a jump host in the window", () => {
  let w: Window;
  let s: Session;

  before(async () => {
    w = await openWindow();
    s = w.s;
  });

  after(async () => {
    await w?.close();
  });

  it("connects through a jump host after trusting both host keys", async () => {
    const jump = await Sshd.start();
    const inner = await Sshd.start();
    try {
      await addServer(s, { label: "bastion", host: "127.0.0.1", port: jump.port, username: TEST_USER, password: TEST_PASSWORD });
      await addServer(s, { label: "inner", host: "127.0.0.1", port: inner.port, username: TEST_USER, password: TEST_PASSWORD, jumpHost: "bastion" });
      await connectRow(s, "inner");
      const first = await trustHostKey(s);
      const second = await trustHostKey(s);
      assert.deepEqual([first.fingerprint, second.fingerprint].sort(), [jump.hostFingerprint, inner.hostFingerprint].sort());
      const state = await openSessionState(s, "inner");
      assert.equal(state.connection, "live");
      assert.match(state.status, /via 1 jump hop/);
    } finally {
      await inner.close();
      await jump.close();
    }
  });

});
