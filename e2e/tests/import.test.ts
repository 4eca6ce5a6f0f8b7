// Importing from the user's OpenSSH config in the real window: HOME holds a .ssh/config naming a
// jump host and an IdentityFile; the dialog lists its hosts (wildcards and negations left out), the
// chosen ones land in the servers panel with the key sealed and the jump host resolved, and one of
// them connects through the jump host with the imported key (the servers refuse passwords).
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { drawn, screenshotRoot } from "../lib/drawn.js";
import { Driver, waitFor } from "../lib/harness.js";
import { makeKey, Sshd, TEST_USER } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { byTestId, connectRow, frame, openSessionState, serverRow, setMasterPassword, trustHostKey } from "../lib/ui.js";

describe("importing from the OpenSSH config", () => {
  let driver: Driver;
  let s: Session;
  let jump: Sshd;
  let inner: Sshd;
  const home = mkdtempSync("/tmp/kavrin-e2e-home-");
  const dataHome = mkdtempSync("/tmp/kavrin-e2e-data-");

  before(async () => {
    jump = await Sshd.start({ passwordAuth: false });
    inner = await Sshd.start({ passwordAuth: false });
    mkdirSync(join(home, ".ssh"), { mode: 0o700 });
    const key = makeKey(join(home, ".ssh"), "id_import");
    jump.authorize(TEST_USER, key);
    inner.authorize(TEST_USER, key);
    writeFileSync(
      join(home, ".ssh", "config"),
      [
        "Host *",
        "  ServerAliveInterval 30",
        "Host bastion",
        "  HostName 127.0.0.1",
        `  Port ${jump.port}`,
        `  User ${TEST_USER}`,
        "  IdentityFile ~/.ssh/id_import",
        "Host inner !not-me *.lan",
        "  HostName 127.0.0.1",
        `  Port ${inner.port}`,
        `  User ${TEST_USER}`,
        "  ProxyJump bastion",
        "  IdentityFile ~/.ssh/id_import",
        "  LocalForward 15432 db:5432",
        "Host spare",
        "  HostName 10.255.0.1",
        // HostName's tokens: %h is the alias; %p is not one OpenSSH expands there.
        "Host 7",
        "  HostName 10.255.0.%h",
        "Host odd",
        "  HostName 10.255.0.%p",
        "",
      ].join("\n"),
    );
    chmodSync(join(home, ".ssh", "config"), 0o600);
    driver = await Driver.start({ XDG_DATA_HOME: dataHome, HOME: home });
    s = await driver.session();
    await frame(s);
  });

  after(async () => {
    await s?.close().catch(() => {});
    driver?.stop();
    await inner?.close();
    await jump?.close();
    rmSync(home, { recursive: true, force: true });
    rmSync(dataHome, { recursive: true, force: true });
  });

  it("lists the config's hosts, imports the chosen ones and connects through the imported jump host with the imported key", async () => {
    await s.click(await waitFor("the welcome screen's SSH config button", () => s.find(byTestId("welcome-import-ssh_config"))));
    await waitFor("the hosts", async () => (await s.findAll(byTestId("import-host"))).length === 5);
    const rows = await s.execute<{ alias: string; detail: string; key: string; note: string; usable: boolean }[]>(
      `return [...document.querySelectorAll('[data-testid="import-host"]')].map((r) => ({ alias: r.dataset.alias,
         detail: r.querySelector('[data-testid="import-host-detail"]').innerText,
         key: r.querySelector('[data-testid="import-host-key"]')?.innerText ?? '',
         note: r.querySelector('[data-testid="import-host-note"]')?.innerText ?? '',
         usable: !r.querySelector('input[type="checkbox"]').disabled }));`,
    );
    const keyPath = join(home, ".ssh", "id_import");
    const plain = { note: "", usable: true };
    assert.deepEqual(rows, [
      { alias: "bastion", detail: `${TEST_USER}@127.0.0.1:${jump.port}`, key: `Key ${keyPath}`, ...plain },
      { alias: "inner", detail: `${TEST_USER}@127.0.0.1:${inner.port} · via bastion · 1 forward`, key: `Key ${keyPath}`, ...plain },
      { alias: "spare", detail: "root@10.255.0.1:22", key: "", ...plain },
      { alias: "7", detail: "root@10.255.0.7:22", key: "", ...plain },
      {
        alias: "odd",
        detail: "root@10.255.0.%p:22",
        key: "",
        note: "HostName 10.255.0.%p holds %p, which cannot be expanded here; not imported",
        usable: false,
      },
    ]);
    assert.equal((await drawn(s, `${byTestId("import-host")}[data-alias="odd"] ${byTestId("import-host-note")}`))?.text, rows[4]?.note);
    const title = await drawn(s, `${byTestId("import-dialog")} .k-dialog-title`);
    assert.equal(title?.text, "Import from SSH config");
    assert.equal((await drawn(s, `${byTestId("import-dialog")} .k-dialog-description`))?.text, join(home, ".ssh", "config"));
    await screenshotRoot("import-dialog");

    // Keep bastion and inner (odd is not offered); the forward stays off.
    assert.equal((await drawn(s, byTestId("import-confirm")))?.text, "Import 4 selected");
    for (const alias of ["spare", "7"]) await s.click(await s.find(`${byTestId("import-host")}[data-alias="${alias}"] input[type="checkbox"]`));
    const confirm = await s.find(byTestId("import-confirm"));
    assert.equal((await drawn(s, byTestId("import-confirm")))?.text, "Import 2 selected");
    await s.click(confirm);
    // Sealing the keys needs the vault: the first time it is set up here.
    const next = await waitFor("the vault or the end of the import", async () => {
      if ((await s.findAll(byTestId("vault-enable"))).length) return "vault";
      return (await s.findAll(byTestId("import-dialog"))).length === 0 ? "done" : null;
    }, 30_000);
    if (next === "vault") await setMasterPassword(s, "correct horse battery");
    await waitFor("the import dialog to close", async () => (await s.findAll(byTestId("import-dialog"))).length === 0, 30_000);
    for (const label of ["bastion", "inner"]) await waitFor(`the row of ${label}`, () => serverRow(s, label));
    for (const label of ["spare", "7", "odd"]) assert.equal(await serverRow(s, label), null);
    const addresses = await s.execute<string[]>(
      `return [...document.querySelectorAll('.k-server-row .k-server-sub')].map((e) => e.innerText);`,
    );
    assert.ok(addresses.includes(`${TEST_USER}@127.0.0.1:${inner.port}`), addresses.join(", "));
    await screenshotRoot("import-servers-panel");

    // As saved: the key sealed (not in the clear), the jump host bastion's id, the forward off.
    const stored = await waitFor("the imported servers in kavrin.json", async () => {
      const text = readFileSync(join(dataHome, "app.kavrin.desktop", "kavrin.json"), "utf8");
      const servers = Object.values(JSON.parse(JSON.parse(text)["kavrin.inventory"] ?? "{}").state?.servers ?? {}) as {
        id: string;
        label: string;
        jumpHost: string | null;
        authMethod: string;
        secretCiphertext: string;
        options: { port_forwards?: { autoStart?: boolean }[] };
      }[];
      const b = servers.find((x) => x.label === "bastion");
      const i = servers.find((x) => x.label === "inner");
      return b && i && i.secretCiphertext ? { text, b, i } : null;
    });
    assert.equal(stored.i.jumpHost, stored.b.id);
    assert.equal(stored.i.authMethod, "private_key");
    assert.deepEqual(stored.i.options.port_forwards?.map((f) => f.autoStart), [false]);
    assert.ok(!stored.text.includes("OPENSSH PRIVATE KEY"), "the key is not in kavrin.json in the clear");

    await connectRow(s, "inner");
    const first = await trustHostKey(s);
    const second = await trustHostKey(s);
    assert.deepEqual([first.fingerprint, second.fingerprint].sort(), [jump.hostFingerprint, inner.hostFingerprint].sort());
    const state = await openSessionState(s, "inner");
    assert.equal(state.connection, "live");
    assert.match(state.status, /via 1 jump hop/);
    await screenshotRoot("import-connected");
  });
});
