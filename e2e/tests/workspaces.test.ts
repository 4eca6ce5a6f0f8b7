// Shared workspaces in two real windows against the loopback cloud double, each window an account with
// its own data folder and keyring: the owner creates a workspace, invites the member and shares a
// folder; the member accepts and connects to the shared server with the shared password; a member key
// substituted by the service is flagged to the owner and nothing is wrapped to it; after the owner's
// vault is reset, the owner's next share repairs the workspace key and the member still connects; a key
// pasted into a shared profile goes to the member, who signs in with it.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { Driver, waitFor } from "../lib/harness.js";
import { raise } from "../lib/cloud.js";
import { drawn, screenshotRoot } from "../lib/drawn.js";
import { startKeyring, type Keyring } from "../lib/keyring.js";
import { makeKey, OTHER_USER, Sshd, TEST_PASSWORD, TEST_USER } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { byTestId, choose, clickButton, frame, openSessionState, sessionTabs, trustHostKey, typeInto } from "../lib/ui.js";

const REPO = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
const PASSWORD = "a long account password";
const OWNER = "ws-owner@test.example";
const MEMBER = "ws-member@test.example";

const pageText = (s: Session) => s.execute<string>("return document.body.innerText;");
const textShown = (s: Session, text: string, ms = 20_000) => waitFor(`"${text}"`, async () => (await pageText(s)).includes(text), ms);

interface Device {
  driver: Driver;
  s: Session;
}

describe("a shared workspace between two accounts", () => {
  const folder = mkdtempSync("/tmp/kavrin-e2e-ws-");
  let double: ChildProcess;
  let state: string;
  let origin: string;
  let keyring: Keyring;
  let target: Sshd;
  let owner: Device;
  let member: Device;

  async function device(name: string, env: Record<string, string> = {}): Promise<Device> {
    const data = mkdtempSync(join(folder, `${name}-data-`));
    const driver = await Driver.start({ XDG_DATA_HOME: data, KAVRIN_TEST_CLOUD_URL: origin, ...env });
    const s = await driver.session();
    await frame(s);
    return { driver, s };
  }

  async function register(s: Session, email: string): Promise<void> {
    await s.click(await s.find(byTestId("titlebar-account")));
    await waitFor("the account dialog", () => s.find(byTestId("account-dialog")));
    await clickButton(s, byTestId("account-dialog"), "Create an account");
    await typeInto(s, byTestId("auth-displayName"), email.split("@")[0]!);
    await typeInto(s, byTestId("auth-email"), email);
    await typeInto(s, byTestId("auth-password"), PASSWORD);
    await clickButton(s, byTestId("account-dialog"), "Sign up");
    await textShown(s, "Signed in");
    await s.execute(`document.querySelector('[data-testid="account-dialog"] button[aria-label="Close"]')?.click();`);
    await waitFor("the account dialog to close", async () => (await s.findAll(byTestId("account-dialog"))).length === 0);
  }

  async function openWorkspaces(s: Session): Promise<void> {
    const panel = await s.execute<string | null>(`return document.querySelector('[data-testid="sidebar"]')?.dataset.panel ?? null;`);
    if (panel !== "workspaces") await s.click(await s.find(byTestId("rail-workspaces")));
    await waitFor("the workspaces panel", () => s.find(byTestId("workspaces-panel")));
  }

  /** Refreshes the panel once it may: the button waits, disabled, while the panel loads. */
  async function refreshPanel(s: Session): Promise<void> {
    await waitFor("the refresh button enabled", () => s.execute<boolean>("return document.querySelector(arguments[0])?.disabled === false;", byTestId("ws-refresh")));
    await s.click(await s.find(byTestId("ws-refresh")));
  }

  async function panelButton(s: Session, scope: string, label: string): Promise<void> {
    await waitFor(`${label} in ${scope}`, async () => {
      try {
        await clickButton(s, scope, label);
        return true;
      } catch {
        return false;
      }
    });
  }

  /** Picks `text` in the list labelled `label`; Enter on the option, as a click on it now and then goes
   * unseen while the list opens. */
  async function pick(s: Session, label: string, text: string): Promise<void> {
    const trigger = await waitFor(`the ${label} list`, () => s.find(`button[aria-label="${label}"]`));
    await waitFor(`${text} chosen`, async () => {
      if ((await s.text(trigger)).includes(text)) return true;
      const option = await s.findByText('[role="option"]', text);
      if (option) await s.sendKeys(option, "\uE007").catch(() => {});
      else await s.sendKeys(trigger, "\uE015");
      return false;
    });
  }

  /** Opens the server dialog on a server from its row's menu (again when a sync redraws the row meanwhile). */
  async function editServer(s: Session, label: string): Promise<void> {
    await s.click(await s.find(byTestId("tab-home")));
    await waitFor(`the server dialog of ${label}`, async () => {
      try {
        const row = await s.execute<Record<string, string> | null>(
          `return [...document.querySelectorAll('.k-server-row')].find((r) => r.querySelector('.k-server-label')?.firstChild?.textContent === arguments[0]) || null;`,
          label,
        );
        if (!row) return false;
        await s.contextClick({ id: Object.values(row)[0]! });
        const edit = await waitFor("Edit", () => s.findByText('[role="menuitem"]', "Edit"), 5_000);
        await s.click(edit);
        return await waitFor("the server dialog", async () => (await s.findAll(byTestId("server-dialog"))).length > 0, 5_000);
      } catch {
        await s.execute(`document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));`);
        return false;
      }
    }, 30_000).catch(async (e) => {
      await screenshotRoot(`workspaces-edit-${label}`);
      throw new Error(`${String(e)}; the page shows: ${(await pageText(s)).slice(0, 800)}`);
    });
  }

  before(async () => {
    state = mkdtempSync(join(folder, "double-"));
    double = spawn("python3", [join(REPO, "testenv", "release_double.py"), state], { stdio: ["ignore", "ignore", "inherit"] });
    await waitFor("the cloud double", async () => existsSync(join(state, "port")), 30_000);
    origin = `http://127.0.0.1:${readFileSync(join(state, "port"), "utf8").trim()}`;
    keyring = await startKeyring();
    target = await Sshd.start();
    [owner, member] = await Promise.all([device("owner"), device("member", { DBUS_SESSION_BUS_ADDRESS: keyring.address })]);
    await Promise.all([register(owner.s, OWNER), register(member.s, MEMBER)]);
  });

  after(async () => {
    for (const d of [owner, member]) {
      await d?.s.close().catch(() => {});
      d?.driver.stop();
    }
    await target?.close();
    keyring?.stop();
    if (double?.pid) process.kill(double.pid, "SIGTERM");
    rmSync(folder, { recursive: true, force: true });
  });

  it("the owner creates a workspace, invites the member and shares a folder with a password server", async () => {
    const { s } = owner;
    // A folder, and a server with a saved password inside it.
    await s.click(await s.find(byTestId("tab-home")));
    await s.click(await s.find('button[aria-label="New folder"]'));
    await typeInto(s, `${byTestId("prompt-dialog")} input`, "Production");
    await clickButton(s, byTestId("prompt-dialog"), "Create");
    await waitFor("the folder prompt to close", async () => (await s.findAll(byTestId("prompt-dialog"))).length === 0);
    await s.click(await s.find(byTestId("servers-new")));
    await waitFor("the server dialog", () => s.find(byTestId("server-dialog")));
    await typeInto(s, "#srv-label", "team-box");
    await typeInto(s, "#srv-host", "127.0.0.1");
    // The port field starts with 22; select it so the typed number replaces it.
    await typeInto(s, "#srv-port", `\uE009a\uE009${target.port}`);
    await typeInto(s, "#srv-username", TEST_USER);
    await typeInto(s, "#srv-password", TEST_PASSWORD);
    const more = await waitFor("Advanced settings", () => s.findByText(`${byTestId("server-dialog")} button`, "Advanced settings"));
    await s.click(more);
    await choose(s, "Folder", "Production");
    await s.click(await s.find(byTestId("server-dialog-save")));
    await waitFor("the server dialog to close", async () => (await s.findAll(byTestId("server-dialog"))).length === 0).catch(async (e) => {
      await screenshotRoot("workspaces-server-dialog");
      throw e;
    });
    await waitFor("the server in its folder", async () => (await pageText(s)).toLowerCase().includes("production")).catch(async (e) => {
      await screenshotRoot("workspaces-server-folder");
      throw e;
    });

    await openWorkspaces(s);
    await typeInto(s, byTestId("ws-new-name"), "Team production\uE007");
    await waitFor("the new workspace", () => s.find(byTestId("ws-choice-Team production"))).catch(async (e) => {
      throw new Error(`${String(e)}; the panel shows: ${await s.execute<string>("return document.querySelector('[data-testid=\"sidebar\"]')?.innerText ?? 'no sidebar';")}`);
    });
    await typeInto(s, byTestId("ws-invite-email"), MEMBER);
    await clickButton(s, byTestId("ws-detail"), "Invite");
    await textShown(s, "Invite sent");
    await panelButton(s, byTestId("ws-folder-Production"), "Share");
    await textShown(s, "Shared “Production”");
    await waitFor("the shared server listed", async () => (await s.text(await s.find(byTestId("ws-detail")))).includes("team-box"));
  });

  it("the member accepts, sees the shared folder and connects with the shared password", async () => {
    const { s } = member;
    await openWorkspaces(s);
    await panelButton(s, byTestId("ws-invites"), "Accept");
    await textShown(s, "Joined workspace");
    assert.ok(!(await pageText(s)).includes("Ask the owner to open Workspaces once"), "the membership came with a key");
    await waitFor("the shared server in the workspace", async () => (await s.text(await s.find(byTestId("ws-detail")))).includes("team-box"));
    await raise(member);
    await screenshotRoot("workspaces-member-panel");

    // The servers panel shows it in the workspace folder's group, with the workspace's name.
    await s.click(await s.find(byTestId("rail-servers")));
    const row = await waitFor("the shared row", async () => {
      const d = await drawn(s, '[data-testid^="shared-row-"]');
      return d?.shown ? d : undefined;
    });
    assert.ok(row.text.includes("team-box") && row.text.includes("Team production"), row.text);
    assert.ok((await s.text(await s.find(byTestId("servers-footer")))).startsWith("1 server · 1 shared"));
    await s.jsClick(await s.find('[data-testid^="shared-row-"]'));
    await trustHostKey(s);
    const st = await waitFor("the live session", async () => {
      const v = await openSessionState(s, "team-box");
      return v.connection === "live" ? v : undefined;
    }, 30_000).catch(async (e) => {
      await screenshotRoot("workspaces-member-no-session");
      throw new Error(`${String(e)}; tabs: ${JSON.stringify(await sessionTabs(s))}; page: ${(await pageText(s)).slice(0, 600)}`);
    });
    assert.equal(st.connection, "live");
    assert.ok(!(await s.findAll(byTestId("credentials-dialog"))).length, "no password was asked");
    await raise(member);
    await screenshotRoot("workspaces-member-connected");
  });

  it("a member key substituted by the service is flagged to the owner and gets no wrap", async () => {
    const evil = "Fk3Xo0ymQ0b7m4rKq5qk1bVwZ3k6N1x2c3v4b5n6m7A="; // 32 bytes the member never made
    writeFileSync(join(state, "identity_swap.json"), JSON.stringify({ [MEMBER]: evil }));
    const { s } = owner;
    await openWorkspaces(s);
    await typeInto(s, byTestId("ws-new-name"), "Second\uE007");
    await s.click(await waitFor("the second workspace", () => s.find(byTestId("ws-choice-Second"))));
    await typeInto(s, byTestId("ws-invite-email"), MEMBER);
    await clickButton(s, byTestId("ws-detail"), "Invite");
    const notice = await waitFor("the changed-key notice", async () => {
      const d = await drawn(s, byTestId(`ws-key-change-${MEMBER}`));
      return d?.shown ? d : undefined;
    });
    assert.ok(notice.text.includes(`The identity key of ${MEMBER} changed`), notice.text);
    await raise(owner);
    await screenshotRoot("workspaces-key-changed");

    // The member's new membership carries no key: the service's key got nothing.
    await openWorkspaces(member.s);
    await refreshPanel(member.s);
    await panelButton(member.s, byTestId("ws-invites"), "Accept");
    await textShown(member.s, "Ask the owner to open Workspaces once so saved keys unlock.");
  });
  it("after the owner's vault reset, the owner's next share repairs the workspace key and the member still connects", async () => {
    // The service hands out the member's own key again.
    writeFileSync(join(state, "identity_swap.json"), "{}");
    const requestsBefore = readFileSync(join(state, "requests.log"), "utf8").split("\n").length;

    // The owner's keyring loses the vault key (a wiped keyring, say): after a restart nothing opens the
    // vault, and the owner gives up on the old one from the recovery screen.
    execFileSync("secret-tool", ["clear", "service", "kavrin.vault", "account", "vault-key"]);
    await owner.s.close();
    owner.s = await owner.driver.session();
    const { s } = owner;
    await frame(s);
    await openWorkspaces(s);
    await panelButton(s, byTestId("workspaces-panel"), "Unlock");
    await s.click(await waitFor("the recovery screen", () => s.find(byTestId("vault-forget"))));
    await textShown(s, "Saved credentials cleared — you will be asked once per server again");
    await waitFor("the vault dialog to close", async () => (await s.findAll(byTestId("vault-dialog"))).length === 0);

    // The reset dropped the server's saved password: the owner types it again.
    await editServer(s, "team-box");
    await s.click(await waitFor("the Authentication tab", () => s.findByText('[role="tab"]', "Authentication")));
    await typeInto(s, "#srv-password", TEST_PASSWORD);
    await s.click(await s.find(byTestId("server-dialog-save")));
    await waitFor("the server dialog to close", async () => (await s.findAll(byTestId("server-dialog"))).length === 0);

    // Sharing a second folder finds the workspace key sealed to the old identity: the owner mints a new
    // one, shares Production again under it and wraps it to the member.
    await s.click(await s.find('button[aria-label="New folder"]'));
    await typeInto(s, `${byTestId("prompt-dialog")} input`, "staging");
    await clickButton(s, byTestId("prompt-dialog"), "Create");
    await waitFor("the folder prompt to close", async () => (await s.findAll(byTestId("prompt-dialog"))).length === 0);
    await openWorkspaces(s);
    await s.click(await waitFor("the first workspace", () => s.find(byTestId("ws-choice-Team production"))));
    await panelButton(s, byTestId("ws-folder-staging"), "Share").catch(async (e) => {
      await screenshotRoot("workspaces-owner-no-share");
      throw new Error(`${String(e)}; the panel shows: ${await s.execute<string>("return document.querySelector('[data-testid=\"sidebar\"]')?.innerText ?? 'no sidebar';")}`);
    });
    await textShown(s, "Shared “staging”");
    await waitFor("the owner's own shared server", async () => (await s.text(await s.find(byTestId("ws-detail")))).includes("team-box"));
    await raise(owner);
    await screenshotRoot("workspaces-owner-repaired");

    // What went to the service since: a new identity, and one workspace whose key went to two accounts.
    const sent = readFileSync(join(state, "requests.log"), "utf8").split("\n").slice(requestsBefore - 1);
    assert.ok(sent.includes("PUT /api/v1/identity-key"), "a new identity was published");
    const wrapped = new Map<string, Set<string>>();
    for (const line of sent) {
      const m = /^PATCH \/api\/v1\/workspaces\/([^/]+)\/members\/([^/]+)\//.exec(line);
      if (m) wrapped.set(m[1]!, (wrapped.get(m[1]!) ?? new Set()).add(m[2]!));
    }
    assert.ok([...wrapped.values()].some((users) => users.size === 2), `member updates: ${sent.filter((l) => l.startsWith("PATCH")).join("; ")}`);

    // The member's next refresh brings the new wrap and the secrets sealed under the new key.
    const m = member.s;
    await openWorkspaces(m);
    await m.click(await waitFor("the first workspace", () => m.find(byTestId("ws-choice-Team production"))));
    await refreshPanel(m);
    await waitFor("the shared server after the repair", async () => (await m.text(await m.find(byTestId("ws-detail")))).includes("team-box"));
    // The owner's identity is new too, and the member, who pinned the old one, is told so.
    const notice = await waitFor("the owner's changed-key notice", async () => {
      const d = await drawn(m, byTestId(`ws-key-change-${OWNER}`));
      return d?.shown ? d : undefined;
    });
    assert.ok(notice.text.includes(`The identity key of ${OWNER} changed`), notice.text);
    // The first connection ends, so the row opens a new one rather than showing that one's tab.
    await m.execute(`for (const b of document.querySelectorAll('[data-testid^="session-tab-"] .k-tab-close')) b.click();`);
    await waitFor("the first session closed", async () => (await sessionTabs(m)).length === 0);
    await m.click(await m.find(byTestId("rail-servers")));
    await m.jsClick(await waitFor("the shared row", () => m.find('[data-testid^="shared-row-"]')));
    const st = await waitFor("the session live", async () => {
      const v = await openSessionState(m, "team-box");
      return v.connection === "live" ? v : undefined;
    }, 30_000);
    assert.equal(st.connection, "live");
    assert.ok(!(await m.findAll(byTestId("credentials-dialog"))).length, "no password was asked");
    await raise(member);
    await screenshotRoot("workspaces-member-after-repair");
  });
  it("a private key pasted into a shared server's profile goes to the member, who signs in with it", async () => {
    const key = makeKey(folder, "team_ed25519");
    // Another login than team-box's: the service takes a second server at one address and user as the first.
    target.authorize(OTHER_USER, key);
    const { s } = owner;
    await raise(owner);
    await s.click(await s.find(byTestId("tab-home")));
    await s.click(await waitFor("the new-server button", () => s.find(byTestId("servers-new"))));
    await waitFor("the server dialog", () => s.find(byTestId("server-dialog")));
    await typeInto(s, "#srv-label", "key-box");
    await typeInto(s, "#srv-host", "127.0.0.1");
    await typeInto(s, "#srv-port", `\uE009a\uE009${target.port}`);
    await typeInto(s, "#srv-username", OTHER_USER);
    await s.click(await waitFor("Advanced settings", () => s.findByText(`${byTestId("server-dialog")} button`, "Advanced settings")));
    await pick(s, "Folder", "Production");
    await s.click(await s.find(byTestId("server-dialog-save")));
    await waitFor("the server dialog to close", async () => (await s.findAll(byTestId("server-dialog"))).length === 0);
    // The key goes into the profile as text; the edit of a shared server asks before it leaves.
    await editServer(s, "key-box");
    await s.click(await waitFor("the Authentication tab", () => s.findByText('[role="tab"]', "Authentication")));
    await pick(s, "Method", "Private key");
    // As a paste puts it: the whole text at once (typed key by key, the key did not arrive intact).
    await waitFor("the key field", () => s.find("#srv-privateKey"));
    await s.execute(
      `const t = document.querySelector('#srv-privateKey');
       Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, arguments[0]);
       t.dispatchEvent(new Event('input', { bubbles: true }));`,
      readFileSync(key.path, "utf8"),
    );
    const log = join(state, "requests.log");
    const mark = readFileSync(log, "utf8").split("\n").length;
    await s.click(await s.find(byTestId("server-dialog-save")));
    await waitFor("the server dialog to close", async () => (await s.findAll(byTestId("server-dialog"))).length === 0);
    const question = await waitFor("the question before the key leaves", async () => {
      const d = await drawn(s, byTestId("confirm-dialog"));
      return d?.shown ? d : undefined;
    }).catch(async (e) => {
      await screenshotRoot("workspaces-owner-no-question");
      throw new Error(`${String(e)}; the page shows: ${(await pageText(s)).slice(0, 800)}`);
    });
    assert.ok(question.text.includes("Share a private key?") && question.text.includes("the pasted key of key-box"), question.text);
    await raise(owner);
    await screenshotRoot("workspaces-owner-key-question");
    await clickButton(s, byTestId("confirm-dialog"), "Share the key");
    await waitFor("the key shared", async () =>
      readFileSync(log, "utf8").split("\n").slice(mark - 1).some((l) => /^POST \/api\/v1\/workspaces\/[^/]+\/share-folder$/.test(l)),
    );

    // The member has no key file: the shared secret carries the key, and the sign-in needs nothing else.
    const m = member.s;
    await openWorkspaces(m);
    await m.click(await waitFor("the first workspace", () => m.find(byTestId("ws-choice-Team production"))));
    await refreshPanel(m);
    await waitFor("key-box shared", async () => (await m.text(await m.find(byTestId("ws-detail")))).includes("key-box"));
    await m.click(await m.find(byTestId("rail-servers")));
    // Found and pressed in one step: a refresh may draw the list again between a lookup and a click.
    await waitFor("the shared row of key-box pressed", () =>
      m.execute<boolean>(`const r = [...document.querySelectorAll('[data-testid^="shared-row-"]')].find((x) => x.innerText.includes('key-box'));
        if (r) r.click(); return !!r;`),
    );
    const st = await waitFor("the key-box session live", async () => {
      const v = await openSessionState(m, "key-box");
      return v.connection === "live" ? v : undefined;
    }, 30_000).catch(async (e) => {
      await raise(member);
      await screenshotRoot("workspaces-member-no-key-session");
      throw new Error(`${String(e)}; tabs: ${JSON.stringify(await sessionTabs(m))}; page: ${(await pageText(m)).slice(0, 600)}`);
    });
    assert.equal(st.connection, "live");
    assert.ok(!(await m.findAll(byTestId("credentials-dialog"))).length, "nothing was asked");
    await raise(member);
    await screenshotRoot("workspaces-member-key-session");
  });
});
