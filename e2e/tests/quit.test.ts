// The program's end with work open: a session on a loopback OpenSSH server (its shell and its files
// over SFTP) and a local shell flooding its terminal, then SIGTERM, as a logout sends it. The shutdown
// closes them, stops the runtime and only then lets the shell go: the exit code is 0 and the output
// holds no crash. The program runs below a small wrapper that records its pid and its exit code.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { APP, Driver, waitFor } from "../lib/harness.js";
import { connectLoopback, row, serverFolder } from "../lib/files.js";
import { Sshd } from "../lib/sshd.js";
import { RETURN, screen, terminalIds, typeInto } from "../lib/terminal.js";
import { byTestId, frame } from "../lib/ui.js";

const CRASH_SIGNS = ["unexpected exception", "runtime used before", "AddressSanitizer", "terminate called", "Segmentation fault"];

describe("quitting with work open", () => {
  let server: Sshd;
  let driver: Driver | undefined;
  const dir = mkdtempSync("/tmp/kavrin-e2e-quit-");
  const folder = `kavrin-quit-${process.pid}`;
  let remoteDir = "";
  const file = (name: string) => join(dir, name);

  before(async () => {
    server = await Sshd.start();
    remoteDir = serverFolder(folder, { "left.txt": "still here\n" });
    writeFileSync(
      file("wrapper"),
      `#!/bin/bash\n"$KAVRIN_REAL" "$@" >"$KAVRIN_QUIT_DIR/out" 2>&1 &\nchild=$!\necho "$child" >"$KAVRIN_QUIT_DIR/pid"\n` +
        `wait "$child"\necho $? >"$KAVRIN_QUIT_DIR/status"\n`,
    );
    chmodSync(file("wrapper"), 0o755);
  });

  after(async () => {
    driver?.stop();
    await server?.close();
    if (remoteDir) rmSync(remoteDir, { recursive: true, force: true });
    rmSync(dir, { recursive: true, force: true });
  });

  it("closes a remote session, its files and a flooding local shell on SIGTERM and exits 0", async () => {
    driver = await Driver.start({ KAVRIN_REAL: APP, KAVRIN_QUIT_DIR: dir, XDG_DATA_HOME: file("data") });
    const s = await driver.session([], file("wrapper"));
    await frame(s);

    await connectLoopback(s, "quit", server);
    await row(s, "remote", folder);
    const remote = await waitFor("the session's shell", async () => {
      const ids = await terminalIds(s);
      return ids.length === 1 && (await screen(s, ids[0])).includes("$") ? ids : null;
    }, 30_000);
    await s.click(await s.find(byTestId("tab-home")));
    await s.click(await waitFor("this computer", () => s.find(byTestId("server-row-local"))));
    const local = await waitFor("the local shell", async () => {
      const ids = (await terminalIds(s)).filter((id) => !remote.includes(id));
      return ids.length === 1 && (await screen(s, ids[0])).trim() ? ids[0] : null;
    }, 30_000);
    await typeInto(s, local, "yes kavrin-flood" + RETURN);
    await waitFor("the flood", async () => (await screen(s, local)).split("kavrin-flood").length > 10, 20_000);
    assert.ok(server.establishedConnections() > 0, "the session is connected");

    const pid = Number(readFileSync(file("pid"), "utf8"));
    process.kill(pid, "SIGTERM");
    const status = await waitFor("the program's end", async () => existsSync(file("status")) && readFileSync(file("status"), "utf8").trim(), 60_000);
    const out = readFileSync(file("out"), "utf8");
    assert.equal(status, "0", `exit status ${status}:\n${out}`);
    assert.ok(out.includes("stop requested by a signal"), out);
    for (const sign of CRASH_SIGNS) assert.ok(!out.includes(sign), `the output has "${sign}":\n${out}`);
    await waitFor("the server to see the connection end", async () => server.establishedConnections() === 0, 20_000);
  });
});
