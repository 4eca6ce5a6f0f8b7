// Steps in the file manager's panes that the window tests share: folders of files on both sides, a
// session on the loopback server, finding rows, reading a pane's folder and the panes' menus.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { waitFor } from "./harness.js";
import { TEST_PASSWORD, TEST_USER, type Sshd } from "./sshd.js";
import { addServer, byTestId, connectRow, openSessionState, trustHostKey } from "./ui.js";
import type { Element, Session } from "./webdriver.js";

export const KEY = { enter: "\uE007", ctrl: "\uE009", end: "\uE010" };
export const paneOf = (side: string) => `[data-testid="file-pane-${side}"]`;
export const rowSel = (side: string, name: string) => `${paneOf(side)} [data-testid="file-row"][data-name="${name}"]`;

export const row = (s: Session, side: string, name: string): Promise<Element> =>
  waitFor(`the ${side} row ${name}`, () => s.find(rowSel(side, name)), 20_000);

export const panePath = (s: Session, side: string) =>
  s.execute<string>(`return document.querySelector(arguments[0])?.dataset.panePath ?? "";`, paneOf(side));

/** Moves the pointer off the notices (they cover the foot of the file column while it rests on them) and waits them out. */
export async function clearNotices(s: Session): Promise<void> {
  await s.hover(await s.find(byTestId("titlebar")));
  await waitFor("the notices to go", async () => !(await s.execute<boolean>('return !!document.querySelector("[data-sonner-toast]");')));
}

/** Selects a row with a tap and hands keys to its list. */
export async function keysOnRow(s: Session, side: string, name: string, keys: string): Promise<void> {
  await clearNotices(s);
  await s.click(await row(s, side, name));
  await waitFor(`${name} selected`, () =>
    s.execute<boolean>(`return document.querySelector(arguments[0])?.getAttribute("aria-selected") === "true";`, rowSel(side, name)),
  );
  await s.sendKeys(await s.find(`${paneOf(side)} [data-testid="file-list"]`), keys);
}

/** Opens a pane's menu from the keyboard and picks `item`. */
export async function paneMenu(s: Session, side: string, item: string): Promise<void> {
  await s.sendKeys(await s.find(`[data-testid="file-pane-menu-${side}"]`), KEY.enter);
  await s.click(await waitFor(item, () => s.findByText('[role="menuitem"]', item)));
}

/** Opens a row's context menu and picks `item`. */
export async function rowMenu(s: Session, side: string, name: string, item: string): Promise<void> {
  await s.contextClick(await row(s, side, name));
  await s.click(await waitFor(`the ${item} item`, () => s.findByText('[role="menuitem"]', item)));
}

/** Writes `files` (names may hold folders) under `dir`. */
export function writeTree(dir: string, files: Record<string, string | Buffer>): void {
  mkdirSync(dir, { recursive: true });
  for (const [name, data] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), data);
  }
}

/** A folder `name` in the test user's home (where the server's pane starts), owned by that user. */
export function serverFolder(name: string, files: Record<string, string | Buffer>): string {
  const home = execFileSync("getent", ["passwd", TEST_USER], { encoding: "utf8" }).split(":")[5];
  const dir = join(home, name);
  writeTree(dir, files);
  execFileSync("chown", ["-R", `${TEST_USER}:`, dir]);
  return dir;
}

/** Adds the loopback server as `label`, connects, trusts its key and waits until the session is live. */
export async function connectLoopback(s: Session, label: string, server: Sshd): Promise<void> {
  await addServer(s, { label, host: "127.0.0.1", port: server.port, username: TEST_USER, password: TEST_PASSWORD });
  await connectRow(s, label);
  await trustHostKey(s);
  assert.equal((await openSessionState(s, label)).connection, "live");
}
