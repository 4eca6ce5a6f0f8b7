// What a user does in the window, as steps the window tests share: adding a server in the dialog,
// answering the vault and host-key dialogs, connecting from the servers panel and reading the state
// of the session's tab and workspace.
import { mkdtempSync, rmSync } from "node:fs";
import { Driver, waitFor } from "./harness.js";
import { ELEMENT, type Element, type Session } from "./webdriver.js";

const KEY_ARROW_RIGHT = "\uE014";
const KEY_ARROW_DOWN = "\uE015";

export const byTestId = (id: string) => `[data-testid="${id}"]`;

export async function frame(s: Session): Promise<void> {
  for (const id of ["titlebar", "activity-rail", "main-area"]) await waitFor(id, () => s.find(byTestId(id)), 30_000);
  await waitFor("the bridge", () => s.execute<boolean>("return !!(window.__KAVRIN__ && window.__KAVRIN__.invoke);"), 30_000);
}

/** Clicks the button labelled exactly `label` inside `scope` (from the page, so covered buttons work too). */
export async function clickButton(s: Session, scope: string, label: string): Promise<void> {
  const found = await s.execute<boolean>(
    `const b = [...document.querySelectorAll(arguments[0] + ' button')].find((x) => x.textContent.trim() === arguments[1]);
     if (b) b.click(); return !!b;`,
    scope,
    label,
  );
  if (!found) throw new Error(`no button ${label} in ${scope}`);
}

async function gone(s: Session, css: string, what: string, ms = 15_000): Promise<void> {
  await waitFor(what, async () => (await s.findAll(css)).length === 0, ms);
}

const CONTROL = "\uE009";
const RELEASE = "\uE000";
const BACKSPACE = "\uE003";
const valueOf = (s: Session, e: Element) => s.execute<string>("return arguments[0].value;", { [ELEMENT]: e.id });

/**
 * Replaces a field's text as a hand does: select all, delete, type. WebDriver's own clear empties the
 * field without the page seeing an edit, so a React field keeps its old text in state, and any render
 * before the first key (a sync landing meanwhile, as happens on a loaded machine) puts that text back
 * in front of what is typed ("second-boxbox-mine", a port of 222200). Emptied by keys, the field's
 * state is empty too, and a render before the typing keeps it so.
 */
export async function typeInto(s: Session, css: string, text: string): Promise<void> {
  const e = await waitFor(css, () => s.find(css));
  await s.sendKeys(e, `${CONTROL}a${RELEASE}${BACKSPACE}`);
  if ((await valueOf(s, e)) !== "") throw new Error(`${css} kept "${await valueOf(s, e)}" after select-all and delete`);
  if (text) await s.sendKeys(e, text);
}

/** Picks the option containing `text` in the list labelled `label`. */
export async function choose(s: Session, label: string, text: string): Promise<void> {
  const trigger = await waitFor(`the ${label} list`, () => s.find(`button[aria-label="${label}"]`));
  await s.sendKeys(trigger, KEY_ARROW_DOWN);
  const option = await waitFor(`the option ${text}`, () => s.findByText('[role="option"]', text));
  await s.click(option);
  await waitFor(`${text} chosen`, async () => (await s.text(trigger)).includes(text));
}

export interface ServerSpec {
  label: string;
  host: string;
  port: number;
  username: string;
  password?: string;
  /** A private key file to sign in with (the dialog reads it into the sealed secret). */
  keyFile?: string;
  /** The label of the server to connect through. */
  jumpHost?: string;
  /** The name of the folder to file it in. */
  folder?: string;
  /** The sudo password the service tabs send (sealed with the other credentials). */
  sudoPassword?: string;
}

/**
 * Adds a server through the dialog on the home screen. `duringSave` answers whatever the save asks
 * (the vault dialog the first time a secret is sealed).
 */
export async function addServer(s: Session, spec: ServerSpec, duringSave?: () => Promise<void>): Promise<void> {
  await s.click(await s.find(byTestId("tab-home")));
  await s.click(await waitFor("the new-server button", () => s.find(byTestId("servers-new"))));
  await waitFor("the server dialog", () => s.find(byTestId("server-dialog")));
  await typeInto(s, "#srv-label", spec.label);
  await typeInto(s, "#srv-host", spec.host);
  await typeInto(s, "#srv-port", String(spec.port));
  await typeInto(s, "#srv-username", spec.username);
  if (spec.password) await typeInto(s, "#srv-password", spec.password);
  if (spec.keyFile) {
    await choose(s, "Method", "Private key");
    await typeInto(s, "#srv-identityPath", spec.keyFile);
  }
  if (spec.jumpHost || spec.folder || spec.sudoPassword) {
    const more = await s.findByText(`${byTestId("server-dialog")} button`, "Advanced settings");
    if (!more) throw new Error("no Advanced settings link");
    await s.click(more);
  }
  if (spec.folder) await choose(s, "Folder", spec.folder);
  if (spec.jumpHost) await choose(s, "Jump host", spec.jumpHost);
  if (spec.sudoPassword) {
    const auth = await s.findByText(`${byTestId("server-dialog")} [role="tab"]`, "Authentication");
    if (!auth) throw new Error("no Authentication tab");
    await s.click(auth);
    await typeInto(s, "#srv-sudoPassword", spec.sudoPassword);
  }
  await s.click(await s.find(byTestId("server-dialog-save")));
  if (duringSave) await duringSave();
  await gone(s, byTestId("server-dialog"), "the server dialog to close");
  await waitFor(`the row of ${spec.label}`, () => serverRow(s, spec.label));
}

/** Renames a server through its row's context menu and the server dialog. */
export async function renameServer(s: Session, label: string, next: string): Promise<void> {
  await s.click(await s.find(byTestId("tab-home")));
  const row = await waitFor(`the row of ${label}`, () =>
    s.execute<Record<string, string> | null>(`${FIND_SERVER_ROW} return row;`, label),
  );
  await s.contextClick({ id: Object.values(row)[0]! });
  await s.click(await waitFor("Edit", () => s.findByText('[role="menuitem"]', "Edit")));
  await waitFor("the server dialog", () => s.find(byTestId("server-dialog")));
  await typeInto(s, "#srv-label", next);
  await s.click(await s.find(byTestId("server-dialog-save")));
  await gone(s, byTestId("server-dialog"), "the server dialog to close");
  await waitFor(`the row of ${next}`, () => serverRow(s, next));
}

/**
 * Page script: `row`, the drawn row of the server labelled arguments[0], scrolled into view, or null.
 * The panel draws only the rows in view, so while the row is not drawn the list is scrolled a page
 * further (from the top again after its end) for the next look to find it.
 */
const FIND_SERVER_ROW = `
  const row = [...document.querySelectorAll('.k-server-row')].find((r) => r.querySelector('.k-server-label')?.firstChild?.textContent === arguments[0]) || null;
  const body = document.querySelector('.k-servers-body');
  if (row) row.scrollIntoView({ block: 'nearest' });
  else if (body) body.scrollTop = body.scrollTop + body.clientHeight >= body.scrollHeight - 1 ? 0 : body.scrollTop + body.clientHeight;`;

export async function serverRow(s: Session, label: string): Promise<Element | null> {
  const v = await s.execute<Record<string, string> | null>(`${FIND_SERVER_ROW} return row?.querySelector('.k-server-connect') || null;`, label);
  return v ? { id: Object.values(v)[0] } : null;
}

/** Clicks the row's Connect button (the home screen shows the servers panel). */
export async function connectRow(s: Session, label: string): Promise<void> {
  const home = await s.findAll(byTestId("tab-home"));
  if (home[0]) await s.click(home[0]);
  const button = await waitFor(`the Connect button of ${label}`, () => serverRow(s, label));
  // The row's Connect button shows on hover only.
  await s.jsClick(button);
}

/** Enables vault protection at Medium with `secret` from the dialog the save opened, then files the kit. */
export async function setMasterPassword(s: Session, secret: string): Promise<void> {
  await waitFor("the vault dialog", () => s.find(byTestId("vault-enable")));
  // The slider starts at Low (a PIN); one step right is Medium (a password).
  const thumb = await s.find(`${byTestId("vault-slider")} [role="slider"]`);
  await s.sendKeys(thumb, KEY_ARROW_RIGHT);
  await waitFor("Medium", async () => (await s.text(await s.find(byTestId("vault-level")))).includes("Medium"));
  await typeInto(s, byTestId("vault-secret"), secret);
  await typeInto(s, byTestId("vault-confirm"), secret);
  await s.click(await s.find(byTestId("vault-enable")));
  const done = await waitFor("the recovery kit", () => s.find(byTestId("vault-kit-done")), 30_000);
  const words = (await s.text(await s.find(byTestId("vault-kit-words")))).trim().split(/\s+/);
  if (words.length !== 24) throw new Error(`a recovery kit of ${words.length} words`);
  await s.click(done);
  await gone(s, byTestId("vault-dialog"), "the vault dialog to close");
}

export async function unlockVault(s: Session, secret: string): Promise<void> {
  await waitFor("the unlock dialog", () => s.find(byTestId("vault-unlock")), 20_000);
  await typeInto(s, byTestId("vault-secret"), secret);
  await s.click(await s.find(byTestId("vault-unlock")));
  await gone(s, byTestId("vault-dialog"), "the vault dialog to close", 30_000);
}

/** Answers the next host-key question with trust; answers what it showed. */
export async function trustHostKey(s: Session): Promise<{ title: string; fingerprint: string }> {
  const trust = await waitFor("the host-key dialog", () => s.find(byTestId("host-key-trust")), 30_000);
  const shown = await s.execute<{ title: string; fingerprint: string }>(
    `const d = document.querySelector('[data-testid="host-key-dialog"]');
     return { title: d.querySelector('.k-dialog-title')?.textContent ?? '', fingerprint: d.querySelector('.k-fingerprint')?.textContent ?? '' };`,
  );
  await s.click(trust);
  await waitFor("the host-key dialog to change", async () => {
    const now = await s.execute<string | null>(`return document.querySelector('[data-testid="host-key-dialog"] .k-fingerprint')?.textContent ?? null;`);
    return now !== shown.fingerprint;
  });
  return shown;
}

export interface TabInfo {
  id: string;
  title: string;
}

export async function sessionTabs(s: Session): Promise<TabInfo[]> {
  return s.execute<TabInfo[]>(
    `return [...document.querySelectorAll('[data-testid^="session-tab-"]')].map((t) => ({ id: t.dataset.testid.slice(12), title: t.querySelector('.k-tab-title')?.textContent ?? '' }));`,
  );
}

export interface SessionState {
  connection: string;
  banner: string;
  status: string;
}

/** Shows the tab titled `title` and reads its workspace (waiting until it exists). */
export async function openSessionState(s: Session, title: string): Promise<SessionState> {
  const tab = await waitFor(`the session tab ${title}`, async () => (await sessionTabs(s)).find((t) => t.title.startsWith(title)), 30_000);
  const shown = await s.execute<string | null>(`return document.querySelector('[data-testid="workspace"]')?.dataset.sessionId ?? null;`);
  if (shown !== tab.id) await s.click(await s.find(byTestId(`session-tab-${tab.id}`)));
  return waitFor("the workspace", () =>
    s.execute<SessionState | null>(
      `const w = document.querySelector('[data-testid="workspace"]');
       if (!w || w.dataset.sessionId !== arguments[0]) return null;
       return { connection: w.dataset.connectionState, banner: w.querySelector('[data-testid="connection-banner-text"]')?.textContent ?? '',
                status: w.querySelector('[data-testid="session-status"]')?.textContent ?? '' };`,
      tab.id,
    ),
  );
}

export interface Window {
  driver: Driver;
  s: Session;
  dataHome: string;
  /** Ends the window and the driver and removes the data folder. */
  close(): Promise<void>;
}

/**
 * A window on a data folder of its own (kavrin.json, known hosts), so tests never see each other's
 * inventory; given `dataHome`, on that folder again (as after a restart of the program).
 */
export async function openWindow(dataHome: string = mkdtempSync("/tmp/kavrin-e2e-data-")): Promise<Window> {
  const driver = await Driver.start({ XDG_DATA_HOME: dataHome });
  const w: Window = {
    driver,
    s: await driver.session(),
    dataHome,
    close: async () => {
      await w.s.close().catch(() => {});
      driver.stop();
      rmSync(dataHome, { recursive: true, force: true });
    },
  };
  await frame(w.s);
  return w;
}
