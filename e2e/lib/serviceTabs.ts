// Opening a service's tab in the window: a session's Services view, a tile's detail dialog, and the
// steps the tab tests share (a confirmation answered, a toast read, the fake server tools' folder).
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { waitFor } from "./harness.js";
import type { Session } from "./webdriver.js";
import { addServer, byTestId, connectRow, openSessionState, trustHostKey } from "./ui.js";
import { TEST_PASSWORD, TEST_USER, type Sshd } from "./sshd.js";

export const DIALOG = byTestId("service-detail");

/** Adds the loopback server with the test user's password as its sudo password, and connects. */
export async function connectWithSudo(s: Session, label: string, server: Sshd): Promise<void> {
  await addServer(s, { label, host: "127.0.0.1", port: server.port, username: TEST_USER, password: TEST_PASSWORD, sudoPassword: TEST_PASSWORD });
  await connectRow(s, label);
  await trustHostKey(s);
  assert.equal((await openSessionState(s, label)).connection, "live");
}

/** Opens the session's Services view and the detail dialog of the tile `tileId`; waits for `body`. */
export async function openServiceTab(s: Session, tileId: string, body: string): Promise<void> {
  await s.click(await waitFor("the Services view tab", () => s.find(byTestId("session-view-services"))));
  const tile = await waitFor(`the ${tileId} tile`, () => s.find(`[data-testid="service-tile"][data-tile-id="${tileId}"] button.k-service-tile`), 30_000);
  await s.click(tile);
  await waitFor(`the ${tileId} tab`, () => s.find(`${DIALOG} ${body}`), 60_000);
}

/** Answers the confirmation titled `title` with the button `label`; answers the dialog's text. */
export async function answerConfirm(s: Session, title: string, label: string): Promise<string> {
  return waitFor(`the confirmation "${title}"`, () =>
    s.execute<string | null>(
      `const d = [...document.querySelectorAll('[role=dialog],[role=alertdialog]')].find((x) => x.textContent.includes(arguments[0]));
       if (!d) return null;
       const b = [...d.querySelectorAll('button')].find((x) => x.textContent.trim() === arguments[1]);
       if (!b) return null;
       const text = d.textContent; b.click(); return text;`,
      title,
      label,
    ),
  );
}

/** Waits for a toast holding `text`. */
export async function toastWith(s: Session, text: string, ms = 30_000): Promise<string> {
  return waitFor(`a toast "${text}"`, () =>
    s.execute<string | null>(
      `const t = [...document.querySelectorAll('[data-sonner-toast]')].map((x) => x.textContent).find((x) => x.includes(arguments[0]));
       return t ?? null;`,
      text,
    ),
    ms,
  );
}

/** Clicks the button labelled `label` (by its text or its aria-label) inside `scope`. */
export async function press(s: Session, scope: string, label: string): Promise<void> {
  await waitFor(`the button ${label} in ${scope}`, () =>
    s.execute<boolean>(
      `const b = [...document.querySelectorAll(arguments[0] + ' button')].find((x) => (x.textContent.trim() === arguments[1] || x.getAttribute('aria-label') === arguments[1]) && !x.disabled);
       if (b) b.click(); return !!b;`,
      scope,
      label,
    ),
  );
}

/** The text of each element matching `css`. */
export function texts(s: Session, css: string): Promise<string[]> {
  return s.execute<string[]>(`return [...document.querySelectorAll(arguments[0])].map((x) => x.textContent);`, css);
}

/** Pins the tile `tileId` to the session's Services view through the add dialog. */
export async function addTile(s: Session, tileId: string): Promise<void> {
  await s.click(await waitFor("the Services view tab", () => s.find(byTestId("session-view-services"))));
  await s.click(await waitFor("the add button", () => s.find(byTestId("services-add"))));
  await s.click(await waitFor(`the ${tileId} entry`, () => s.find(`${byTestId("add-service")} [data-testid="add-entry"][data-tile-id="${tileId}"]`)));
  await waitFor(`the ${tileId} tile`, () => s.find(`[data-testid="service-tile"][data-tile-id="${tileId}"]`));
}

/** The calls the harness's fake `tool` logged in `fakes` (testenv/README), as argument lists. */
export function fakeCalls(fakes: string, tool: string): string[][] {
  const log = join(fakes, "log.jsonl");
  if (!existsSync(log)) return [];
  return readFileSync(log, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line) as { tool: string; argv: string[] })
    .filter((c) => c.tool === tool)
    .map((c) => c.argv);
}

/** A fakes folder for the test user's exec channels, with these scenarios; the sshd lines that give it. */
export function fakeTools(scenarios: Record<string, unknown>): { dir: string; sshdExtra: string } {
  const dir = mkdtempSync("/tmp/kavrin-e2e-fakes-");
  chmodSync(dir, 0o777);
  for (const [tool, scenario] of Object.entries(scenarios)) writeFileSync(join(dir, `${tool}.json`), JSON.stringify(scenario), { mode: 0o666 });
  return {
    dir,
    sshdExtra: `Match User ${TEST_USER}\n  SetEnv PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin KAVRIN_FAKE_HOME=${dir}`,
  };
}
