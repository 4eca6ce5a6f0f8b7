// The service dialog's data tab in the window, against the machine's real PostgreSQL cluster and a
// Redis server of this test, reached through a loopback sshd as the password-sudo user: databases
// created, backed up, browsed and dropped (after the confirmation), and Redis's INFO, SCAN with More,
// a value and FLUSHDB (after the confirmation). Everything made here is named kvtest_.
import assert from "node:assert/strict";
import { existsSync, rmSync, statSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { screenshotRoot } from "../lib/drawn.js";
import { waitFor } from "../lib/harness.js";
import { PgCluster, RedisServer } from "../lib/realServers.js";
import { answerConfirm, connectWithSudo, DIALOG, openServiceTab, press, texts, toastWith } from "../lib/serviceTabs.js";
import { Sshd } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { byTestId, openWindow, typeInto, type Window } from "../lib/ui.js";

const PREFIX = `kvtest_${process.pid}_`;
const SHOP = `${PREFIX}shop`;
const FRESH = `${PREFIX}fresh`;
const BACKUP = `/tmp/${PREFIX}shop.dump`;

function sweepPg(): void {
  for (const db of PgCluster.sql(`SELECT datname FROM pg_database WHERE datname LIKE '${PREFIX}%';`).split("\n").filter(Boolean))
    PgCluster.sql(`DROP DATABASE IF EXISTS "${db}" WITH (FORCE);`);
}

describe("the data tab", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;

  before(async () => {
    server = await Sshd.start();
    w = await openWindow();
    s = w.s;
    await connectWithSudo(s, "data", server);
  });

  after(async () => {
    await w?.close();
    await server?.close();
  });

  it("PostgreSQL: creates a database, backs one up, previews a table and drops after the confirmation", async () => {
    const pg = await PgCluster.start();
    try {
      sweepPg();
      PgCluster.sql(`CREATE DATABASE ${SHOP};`);
      PgCluster.sql("CREATE TABLE orders (id int PRIMARY KEY, item text); INSERT INTO orders VALUES (1, 'tea'), (2, 'cake');", SHOP);
      await openServiceTab(s, "postgresql", byTestId("postgres-panel"));
      const panel = `${DIALOG} ${byTestId("postgres-panel")}`;
      await waitFor("the shop database", async () => (await texts(s, `${panel} [data-testid="pg-database"]`)).some((t) => t.startsWith(SHOP)));

      await press(s, panel, "DB");
      await typeInto(s, "#pg-db-name", FRESH);
      await press(s, byTestId("pg-create-db"), "Create");
      await waitFor("the new database listed", async () => (await texts(s, `${panel} [data-db="${FRESH}"]`)).length === 1, 30_000);
      assert.equal(PgCluster.sql(`SELECT count(*) FROM pg_database WHERE datname = '${FRESH}';`).trim(), "1");

      rmSync(BACKUP, { force: true });
      await typeInto(s, "#pg-backup-dest", BACKUP);
      await press(s, `${panel} [data-db="${SHOP}"]`, "Backup");
      assert.match(await toastWith(s, "Backup written"), new RegExp(BACKUP.replace(/\./g, "\\.")));
      assert.ok(existsSync(BACKUP) && statSync(BACKUP).size > 0, "the dump is written");

      await press(s, `${panel} [data-db="${SHOP}"]`, "Browse");
      await waitFor("the orders table", () => s.findByText(`${byTestId("pg-browse")} button`, "public.orders"), 30_000);
      await press(s, byTestId("pg-browse"), "public.orders");
      const cells = await waitFor("the preview", async () => {
        const t = await texts(s, `${byTestId("pg-preview")} td`);
        return t.length ? t : null;
      }, 30_000);
      assert.deepEqual(cells, ["1", "tea", "2", "cake"]);
      await screenshotRoot("data-tab-postgres-preview");
      await press(s, `${byTestId("pg-browse")} .k-dialog-footer`, "Close");

      await press(s, `${panel} [data-db="${FRESH}"]`, "Drop");
      const asked = await answerConfirm(s, `Drop the database ${FRESH}?`, "Cancel");
      assert.match(asked, /Every table in it goes with it\./);
      assert.equal(PgCluster.sql(`SELECT count(*) FROM pg_database WHERE datname = '${FRESH}';`).trim(), "1", "a cancel drops nothing");
      await press(s, `${panel} [data-db="${FRESH}"]`, "Drop");
      await answerConfirm(s, `Drop the database ${FRESH}?`, "Drop database");
      await waitFor("the database gone from the list", async () => (await texts(s, `${panel} [data-db="${FRESH}"]`)).length === 0, 30_000);
      assert.equal(PgCluster.sql(`SELECT count(*) FROM pg_database WHERE datname = '${FRESH}';`).trim(), "0");
    } finally {
      rmSync(BACKUP, { force: true });
      sweepPg();
      await pg.close();
      await press(s, DIALOG, "Close").catch(() => {});
    }
  });

  it("Redis: INFO, SCAN with More, a value, and FLUSHDB after the confirmation", async () => {
    const redis = await RedisServer.start();
    try {
      const keys = Array.from({ length: 200 }, (_, i) => `${PREFIX}k${i}`);
      RedisServer.cli(["-n", "3", "MSET", ...keys.flatMap((k, i) => [k, `v${i}`])]);
      RedisServer.cli(["-n", "3", "SET", `${PREFIX}note`, "line one\nline two"]);
      await openServiceTab(s, "redis", byTestId("redis-panel"));
      const panel = `${DIALOG} ${byTestId("redis-panel")}`;
      const version = RedisServer.cli(["INFO", "server"]).match(/redis_version:(\S+)/)![1];
      await waitFor("the version", () => s.findByText(`${panel} .k-svc-count`, `Redis ${version}`));

      await typeInto(s, "#redis-db", "3");
      await typeInto(s, "#redis-pattern", `${PREFIX}*`);
      await press(s, panel, "SCAN");
      const count = async () => Number(await s.execute<string>(`return document.querySelector(arguments[0])?.dataset.count ?? "0";`, `${panel} [data-testid="redis-keys"]`));
      await waitFor("the first keys", async () => (await count()) > 0, 30_000);
      // A step is over once SCAN is enabled again; More shows while the cursor is not 0.
      const idle = () => waitFor("the scan step to end", () => s.execute<boolean>(`return !document.querySelector(arguments[0])?.disabled;`, `${panel} ${byTestId("redis-scan")}`), 30_000);
      const more = async () => (await s.findAll(`${panel} ${byTestId("redis-more")}`)).length > 0;
      // More until the cursor comes back to 0: every key has been listed (SCAN may repeat some).
      await idle();
      for (let i = 0; i < 100 && (await more()); i++) {
        await press(s, panel, "More");
        await idle();
      }
      assert.ok((await count()) >= 201, `listed ${await count()} keys`);

      // One SCAN step looks at about 80 keys: the one key that matches may come a few Mores later.
      await typeInto(s, "#redis-pattern", `${PREFIX}note`);
      await press(s, panel, "SCAN");
      await idle();
      const note = () => s.findByText(`${panel} ${byTestId("redis-key")}`, `${PREFIX}note`);
      for (let i = 0; i < 100 && !(await note()) && (await more()); i++) {
        await press(s, panel, "More");
        await idle();
      }
      assert.ok(await note(), "the note key listed");
      await press(s, panel, `${PREFIX}note`);
      const value = await waitFor("the value", () => s.execute<string | null>(`return document.querySelector(arguments[0] + ' pre')?.textContent ?? null;`, `${panel} ${byTestId("redis-value")}`), 30_000);
      assert.equal(value, "line one\nline two");
      await screenshotRoot("data-tab-redis-value");

      await press(s, panel, "FLUSHDB");
      assert.match(await answerConfirm(s, "FLUSHDB on database 3?", "Cancel"), /Redis has no undo for it\./);
      assert.equal(RedisServer.cli(["-n", "3", "DBSIZE"]).trim(), "201", "a cancel flushes nothing");
      await press(s, panel, "FLUSHDB");
      await answerConfirm(s, "FLUSHDB on database 3?", "Flush database");
      await toastWith(s, "FLUSHDB ok");
      assert.equal(RedisServer.cli(["-n", "3", "DBSIZE"]).trim(), "0");
    } finally {
      await redis.close();
    }
  });
});
