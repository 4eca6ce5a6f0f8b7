// Port forwards in the real window: on a session to a loopback OpenSSH server started here, the
// forwards panel opens a local, a remote and a SOCKS5 tunnel to an echo server this test runs; bytes
// sent through each come back, the rows show the state and the connection count, one tunnel closes
// from its row, and the others close when the session's tab is closed.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { createConnection, createServer, type Server, type Socket } from "node:net";
import { after, before, describe, it } from "node:test";
import { screenshotRoot } from "../lib/drawn.js";
import { waitFor } from "../lib/harness.js";
import { freePort, Sshd, TEST_PASSWORD, TEST_USER } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { addServer, byTestId, choose, connectRow, openSessionState, openWindow, sessionTabs, trustHostKey, typeInto, type Window } from "../lib/ui.js";

const INVOKE = "return window.__KAVRIN__.invoke(arguments[0], arguments[1]);";

interface Tunnel {
  id: string;
  kind: string;
  bindPort: number;
  status: string;
  connections: number;
}

interface Row {
  id: string;
  kind: string;
  status: string;
  title: string;
  detail: string;
}

function startEcho(): Promise<Server> {
  const server = createServer((sock) => {
    sock.on("error", () => {});
    sock.pipe(sock);
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

const portOf = (server: Server): number => {
  const a = server.address();
  return typeof a === "object" && a ? a.port : 0;
};

/** Resolves with the socket once connected; rejects on a refusal or after 10 s. */
function connect(port: number): Promise<Socket> {
  return new Promise((resolve, reject) => {
    const sock = createConnection({ host: "127.0.0.1", port });
    sock.setTimeout(10_000, () => sock.destroy(new Error(`no answer on port ${port}`)));
    sock.once("connect", () => resolve(sock));
    sock.once("error", reject);
  });
}

/** Reads exactly n bytes (the stream keeps what follows), or fails when the stream ends first. */
function readExactly(sock: Socket, n: number): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    let got = Buffer.alloc(0);
    const onData = (chunk: Buffer) => {
      got = Buffer.concat([got, chunk]);
      if (got.length >= n) {
        done();
        if (got.length > n) sock.unshift(got.subarray(n));
        resolve(got.subarray(0, n));
      }
    };
    const onEnd = () => {
      done();
      reject(new Error(`the stream ended after ${got.length} of ${n} bytes`));
    };
    const done = () => {
      sock.off("data", onData);
      sock.off("end", onEnd);
      sock.off("error", onEnd);
    };
    sock.on("data", onData);
    sock.once("end", onEnd);
    sock.once("error", onEnd);
  });
}

/** A CONNECT to 127.0.0.1:target without authentication on a fresh connection to the proxy. */
async function socksConnect(proxy: number, target: number): Promise<Socket> {
  const sock = await connect(proxy);
  sock.write(Buffer.from([5, 1, 0]));
  assert.deepEqual([...(await readExactly(sock, 2))], [5, 0], "the proxy takes no authentication");
  sock.write(Buffer.from([5, 1, 0, 1, 127, 0, 0, 1, target >> 8, target & 0xff]));
  const reply = await readExactly(sock, 10);
  assert.equal(reply[1], 0, `the proxy answered code ${reply[1]}`);
  return sock;
}

/** Sends 256 KiB of random bytes through an open connection and checks that the echo is the same. */
async function echoThrough(sock: Socket): Promise<void> {
  const payload = randomBytes(256 * 1024);
  sock.write(payload);
  const back = await readExactly(sock, payload.length);
  assert.ok(back.equals(payload), "the echo came back unchanged");
  sock.destroy();
}

/** Whether a connection to the port is refused (nothing listens there any more). */
async function refused(port: number): Promise<boolean> {
  try {
    (await connect(port)).destroy();
    return false;
  } catch (err) {
    return (err as NodeJS.ErrnoException).code === "ECONNREFUSED";
  }
}

function rows(s: Session): Promise<Row[]> {
  return s.execute<Row[]>(
    `return [...document.querySelectorAll('[data-testid="forwards-list"] [data-testid^="forward-row-"]')]
       .filter((r) => r.dataset.kind)
       .map((r) => ({ id: r.dataset.testid.slice(12), kind: r.dataset.kind, status: r.dataset.status,
                      title: r.querySelector('[data-testid="forward-row-title"]')?.textContent ?? '',
                      detail: r.querySelector('[data-testid="forward-row-detail"]')?.textContent ?? '' }));`,
  );
}

async function rowOf(s: Session, kind: string): Promise<Row | undefined> {
  return (await rows(s)).find((r) => r.kind === kind);
}

/** Fills the panel's form and presses Open tunnel; answers the row once the tunnel listens. */
async function openTunnel(s: Session, kind: "local" | "remote" | "dynamic", label: string, bindPort: number, targetPort?: number): Promise<Row> {
  await choose(s, "Type", label);
  await typeInto(s, byTestId("forward-bind-host"), "127.0.0.1");
  await typeInto(s, byTestId("forward-bind-port"), String(bindPort));
  if (targetPort !== undefined) {
    await typeInto(s, byTestId("forward-target-host"), "127.0.0.1");
    await typeInto(s, byTestId("forward-target-port"), String(targetPort));
  }
  await s.click(await s.find(byTestId("forward-open")));
  return waitFor(`the ${kind} tunnel listening`, async () => {
    const r = await rowOf(s, kind);
    if (r?.status === "failed") throw new Error(`the ${kind} tunnel failed: ${r.detail}`);
    return r?.status === "listening" ? r : null;
  }, 20_000);
}

describe("port forwards in the window", () => {
  let w: Window;
  let s: Session;
  let sshd: Sshd;
  let echo: Server;
  let sessionId = "";
  const ports = { local: 0, remote: 0, dynamic: 0 };
  const ids = { local: "", remote: "", dynamic: "", failed: "" };

  before(async () => {
    sshd = await Sshd.start();
    echo = await startEcho();
    w = await openWindow();
    s = w.s;
  });

  after(async () => {
    await w?.close();
    await sshd?.close();
    await new Promise((r) => (echo ? echo.close(r) : r(null)));
  });

  it("opens a local, a remote and a SOCKS5 tunnel from the panel and carries bytes through each", async () => {
    await addServer(s, { label: "tunnels", host: "127.0.0.1", port: sshd.port, username: TEST_USER, password: TEST_PASSWORD });
    await connectRow(s, "tunnels");
    await trustHostKey(s);
    assert.equal((await openSessionState(s, "tunnels")).connection, "live");
    sessionId = (await sessionTabs(s))[0]?.id ?? "";

    await s.click(await s.find(byTestId("rail-forwards")));
    await waitFor("the forwards panel", () => s.findByText(byTestId("forwards-panel"), "Port forwards"));
    await waitFor("an empty list", () => s.findByText(byTestId("forwards-list"), "No active tunnels"));
    // These tunnels belong to this test only; they are not saved to the server's profile.
    await s.click(await s.find(byTestId("forward-remember")));

    const target = portOf(echo);
    for (const k of ["local", "remote", "dynamic"] as const) ports[k] = await freePort();
    const local = await openTunnel(s, "local", "Local (\u2212L)", ports.local, target);
    assert.equal(local.title, `Local (\u2212L) · 127.0.0.1:${ports.local}`);
    const remote = await openTunnel(s, "remote", "Remote (\u2212R)", ports.remote, target);
    assert.equal(remote.title, `Remote (\u2212R) · 127.0.0.1:${ports.remote}`);
    const dynamic = await openTunnel(s, "dynamic", "Dynamic SOCKS (\u2212D)", ports.dynamic);
    assert.equal(dynamic.title, `Dynamic SOCKS (\u2212D) · 127.0.0.1:${ports.dynamic}`);
    ids.local = local.id;
    ids.remote = remote.id;
    ids.dynamic = dynamic.id;

    // The local listener is ours; the remote one is the server's (on this machine), handed back to
    // us and on to the echo server; the SOCKS proxy is told the target per connection.
    await echoThrough(await connect(ports.local));
    await echoThrough(await connect(ports.remote));
    await echoThrough(await socksConnect(ports.dynamic, target));
    // Two more through the proxy, at once.
    await Promise.all([socksConnect(ports.dynamic, target).then(echoThrough), socksConnect(ports.dynamic, target).then(echoThrough)]);

    for (const [kind, count] of [["local", 1], ["remote", 1], ["dynamic", 3]] as const) {
      await waitFor(`the ${kind} row counting ${count}`, async () => (await rowOf(s, kind))?.detail === `listening · ${count} conn`);
    }
  });

  it("shows a tunnel whose port is taken as failed, without a success notice and without saving it", async () => {
    // The echo server holds its port: the listener cannot bind, after forward_open has answered.
    await s.click(await s.find(byTestId("forward-remember")));
    const taken = portOf(echo);
    await choose(s, "Type", "Local (\u2212L)");
    await typeInto(s, byTestId("forward-bind-host"), "127.0.0.1");
    await typeInto(s, byTestId("forward-bind-port"), String(taken));
    await s.click(await s.find(byTestId("forward-open")));
    const notices = () => s.execute<string>('return [...document.querySelectorAll("[data-sonner-toast]")].map((t) => t.textContent).join(" | ");');
    await waitFor("the failure notice", () => s.findByText("[data-sonner-toast]", "Could not open forward"));
    const failed = await waitFor("the failed row", async () => (await rows(s)).find((r) => r.status === "failed") ?? null);
    assert.equal(failed.detail, "Address already in use (os error 98)");
    assert.ok((await notices()).includes("Address already in use (os error 98)"), await notices());
    assert.ok(!(await notices()).includes(`opened on :${taken}`), await notices());
    await screenshotRoot("forwards-port-taken");
    // Nothing reached the profile: the store file, written shortly after a change, has no saved forward.
    await new Promise((r) => setTimeout(r, 1500));
    const text = readFileSync(join(w.dataHome, "app.kavrin.desktop", "kavrin.json"), "utf8");
    const inventory = JSON.parse(JSON.parse(text)["kavrin.inventory"] ?? "{}").state ?? {};
    const server = Object.values((inventory.servers ?? {}) as Record<string, { label: string; options?: { port_forwards?: unknown[] } }>).find((x) => x.label === "tunnels");
    assert.ok(server, "the server is in the store file");
    assert.deepEqual(server.options?.port_forwards ?? [], []);

    ids.failed = failed.id;
    await s.click(await s.find(byTestId("forward-remember")));
    await s.click(await s.find(`${byTestId(`forward-row-${failed.id}`)} button[aria-label="Close tunnel"]`));
    await waitFor("the failed row to go", async () => !(await rows(s)).some((r) => r.id === failed.id));
  });

  it("closes one tunnel from its row and the others with the session", async () => {
    await s.click(await s.find(`${byTestId(`forward-row-${ids.local}`)} button[aria-label="Close tunnel"]`));
    await waitFor("the local row to go", async () => (await rowOf(s, "local")) === undefined);
    await waitFor("the local listener to stop", () => refused(ports.local));
    assert.deepEqual((await rows(s)).map((r) => [r.kind, r.status]), [["remote", "listening"], ["dynamic", "listening"]]);
    // The others still carry data.
    await echoThrough(await connect(ports.remote));

    await s.click(await s.find(`${byTestId(`session-tab-${sessionId}`)} .k-tab-close`));
    await waitFor("no session tabs", async () => (await sessionTabs(s)).length === 0);
    await waitFor("the server's listener to stop", () => refused(ports.remote));
    await waitFor("the proxy to stop", () => refused(ports.dynamic));
    const left = await waitFor("every tunnel closed in the core", async () => {
      const all = await s.execute<Tunnel[]>(INVOKE, "forward_list", { sessionId });
      return all.length === 4 && all.every((t) => t.status === "closed") ? all : null;
    });
    assert.deepEqual(left.map((t) => t.id).sort(), [ids.local, ids.remote, ids.dynamic, ids.failed].sort());
  });
});
