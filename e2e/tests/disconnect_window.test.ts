// What a session leaves behind in the real window, against a loopback OpenSSH server started here:
// after a disconnect from the tab, after a sign-in the server refused, and over repeated connects and
// disconnects, the application's process holds no socket to the server (a leaked one sits in
// CLOSE-WAIT once the server has hung up) and no more descriptors than after the first round.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { screenshotRoot } from "../lib/drawn.js";
import { APP, waitFor } from "../lib/harness.js";
import { descriptors, processesOf, socketsTo, type TcpSocket } from "../lib/procfs.js";
import { Sshd, TEST_PASSWORD, TEST_USER } from "../lib/sshd.js";
import { runAndSee, screen, terminalIds } from "../lib/terminal.js";
import type { Session } from "../lib/webdriver.js";
import { addServer, byTestId, clickButton, connectRow, openSessionState, openWindow, sessionTabs, trustHostKey, type Window } from "../lib/ui.js";

// Descriptors close as the session's last owners let go, which may be a moment after the tab goes.
const SETTLE_MS = 5_000;
// What the window's own machinery (GTK, WebKit's IPC, timers) may open or close between two rounds.
const SLACK = 2;
const ROUNDS = 5;

const describeSockets = (list: TcpSocket[]) => list.map((t) => `${t.localPort}->${t.remotePort} ${t.state}`).join(", ");

describe("sockets after a session in the window", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  let app = 0;

  before(async () => {
    server = await Sshd.start();
    w = await openWindow();
    s = w.s;
    app = await waitFor("the application's process", async () => {
      const found = processesOf(w.driver.pid ?? 0, APP);
      return found.length === 1 ? found[0] : null;
    });
  });

  after(async () => {
    await w?.close();
    await server?.close();
  });

  /** The inodes of the sockets the application holds to the server now. */
  const heldNow = () => new Set(socketsTo(app, server.port).map((t) => t.inode));

  /** The sockets to the server the application holds beyond `before`, once the settle time has let them close. */
  async function leftOver(before: Set<string>): Promise<TcpSocket[]> {
    const deadline = Date.now() + SETTLE_MS;
    const extra = () => socketsTo(app, server.port).filter((t) => !before.has(t.inode));
    let held = extra();
    while (held.length > 0 && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 100));
      held = extra();
    }
    return held;
  }

  const noneLeft = (what: string, held: TcpSocket[]) =>
    assert.equal(held.length, 0, `${what}: the application still holds ${held.length} socket(s) to port ${server.port}: ${describeSockets(held)}`);

  /** How many descriptors the application holds once the count has stopped moving. */
  async function settledDescriptors(): Promise<number> {
    let last = descriptors(app).length;
    for (let stable = 0, waited = 0; stable < 5 && waited < SETTLE_MS; waited += 200) {
      await new Promise((r) => setTimeout(r, 200));
      const now = descriptors(app).length;
      stable = now === last ? stable + 1 : 0;
      last = now;
    }
    return last;
  }

  /** Waits for the session's shell to echo a marker back. */
  async function useSession(label: string, marker: string): Promise<void> {
    assert.equal((await openSessionState(s, label)).connection, "live");
    const [terminal] = await waitFor("the session's shell", async () => {
      const ids = await terminalIds(s);
      return ids.length === 1 && /\$ $/.test((await screen(s, ids[0])).trimEnd() + " ") ? ids : null;
    }, 30_000);
    await runAndSee(s, terminal, `echo ${marker}-$((6*7))`, `${marker}-42`);
    assert.equal(socketsTo(app, server.port).filter((t) => t.state === "ESTABLISHED").length, 1, "the live session holds its connection");
  }

  /** Disconnects from the tab's close button, as a user does. */
  async function disconnect(label: string): Promise<void> {
    const tab = (await sessionTabs(s)).find((t) => t.title.startsWith(label));
    assert.ok(tab, `a tab for ${label}`);
    await s.click(await s.find(`${byTestId(`session-tab-${tab.id}`)} button[aria-label="Disconnect"]`));
    await waitFor("the tab to go", async () => (await sessionTabs(s)).length === 0);
  }

  it("a disconnect leaves no socket to the server", async () => {
    await addServer(s, { label: "target", host: "127.0.0.1", port: server.port, username: TEST_USER, password: TEST_PASSWORD });
    await connectRow(s, "target");
    // The attempt the host-key question ended had a socket of its own, which must be gone too.
    await trustHostKey(s);
    await useSession("target", "first");
    await disconnect("target");
    await waitFor("the server's side to end", async () => server.connectionProcesses().length === 0, 15_000);
    await screenshotRoot("disconnect-window-after-disconnect");
    noneLeft("after a disconnect", await leftOver(new Set()));
  });

  it("a refused sign-in leaves no socket to the server", async () => {
    // Counted from here, so that what an earlier test left does not count twice.
    const before = heldNow();
    await addServer(s, { label: "refused", host: "127.0.0.1", port: server.port, username: TEST_USER, password: `${TEST_PASSWORD}-wrong` });
    await connectRow(s, "refused");
    await waitFor("the refused sign-in", async () => {
      const d = await s.findAll(byTestId("credentials-dialog"));
      return d.length > 0 && (await s.text(d[0])).includes("refused the sign-in");
    }, 30_000);
    // The refused attempt is over while the question waits for an answer.
    const asking = await leftOver(before);
    await clickButton(s, byTestId("credentials-dialog"), "Cancel");
    await waitFor("the question to go", async () => (await s.findAll(byTestId("credentials-dialog"))).length === 0);
    noneLeft("while the refused sign-in was asked about", asking);
    assert.equal((await sessionTabs(s)).length, 0, "no session tab after the cancel");
    noneLeft("after cancelling a refused sign-in", await leftOver(before));
  });

  it(`${ROUNDS} connects and disconnects hold no more descriptors than the first`, async (t) => {
    const before = heldNow();
    const counts: number[] = [];
    const held: number[] = [];
    for (let round = 1; round <= ROUNDS; round++) {
      await connectRow(s, "target");
      await useSession("target", `round${round}`);
      await disconnect("target");
      counts.push(await settledDescriptors());
      held.push((await leftOver(before)).length);
    }
    const grown = Math.max(...counts.slice(1)) - counts[0];
    const rounds = `descriptors after each round ${counts.join(", ")}, new sockets to the server ${held.join(", ")}`;
    t.diagnostic(rounds);
    assert.ok(grown <= SLACK, `${rounds}: grew by ${grown}, more than ${SLACK}`);
    assert.deepEqual(held, held.map(() => 0), rounds);
  });
});
