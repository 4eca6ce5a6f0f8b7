// The GitHub tab in the window, through a loopback sshd as the password-sudo user, with real git: a
// bare repository in a temporary folder that the user's ~/.gitconfig maps https://127.0.0.1/ onto (no
// network), cloned, pulled, pulled with a restart of its bound unit (the fake systemctl of
// testenv/fakes), a deploy key prepared and shown, and the checkout forgotten. The tab changes the
// test user's ~/.gitconfig and ~/.ssh, so they are restored, under the lock the Git ipc tests take.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { screenshotRoot } from "../lib/drawn.js";
import { waitFor } from "../lib/harness.js";
import { resourceLock } from "../lib/locks.js";
import { answerConfirm, connectWithSudo, DIALOG, fakeCalls, fakeTools, openServiceTab, press, texts, toastWith } from "../lib/serviceTabs.js";
import { Sshd, TEST_USER } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { byTestId, openWindow, typeInto, type Window } from "../lib/ui.js";

const git = (cwd: string, ...args: string[]) => execFileSync("git", ["-c", "user.name=e2e", "-c", "user.email=e2e@example.com", "-c", "safe.directory=*", ...args], { cwd, encoding: "utf8" }).trim();

/** A file of the test user's home as it was, put back afterwards (or removed when it did not exist). */
function keep(path: string): () => void {
  const had = existsSync(path);
  const text = had ? readFileSync(path) : null;
  return () => (text ? writeFileSync(path, text) : rmSync(path, { force: true }));
}

describe("the GitHub tab", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  let release: (() => Promise<void>) | null = null;
  const restores: (() => void)[] = [];
  let repos = "";
  let work = "";
  let fakes = "";
  let upstream = "";
  let home = "";
  const keysBefore = new Set<string>();

  before(async () => {
    release = await resourceLock("git-tests");
    home = execFileSync("getent", ["passwd", TEST_USER], { encoding: "utf8" }).split(":")[5]!;
    const ssh = join(home, ".ssh");
    for (const f of [join(home, ".gitconfig"), join(ssh, "config"), join(ssh, "known_hosts")]) restores.push(keep(f));
    if (existsSync(join(ssh, "kavrin"))) for (const f of readdirSync(join(ssh, "kavrin"))) keysBefore.add(f);

    repos = mkdtempSync("/tmp/kavrin-e2e-git-");
    execFileSync("git", ["init", "-q", "--bare", "-b", "main", join(repos, "acme/shop.git")]);
    upstream = join(repos, "upstream");
    execFileSync("git", ["clone", "-q", join(repos, "acme/shop.git"), upstream], { stdio: "ignore" });
    writeFileSync(join(upstream, "README"), "one\n");
    git(upstream, "add", "README");
    git(upstream, "commit", "-qm", "one");
    writeFileSync(join(upstream, "README"), "one\ntwo\n");
    git(upstream, "commit", "-qam", "two");
    git(upstream, "push", "-q", "origin", "HEAD:main");
    execFileSync("chmod", ["-R", "a+rX", repos]);
    writeFileSync(join(home, ".gitconfig"), `[url "file://${repos}/"]\n\tinsteadOf = https://127.0.0.1/\n[safe]\n\tdirectory = *\n`);
    execFileSync("chown", [`${TEST_USER}:`, join(home, ".gitconfig")]);
    work = mkdtempSync("/tmp/kavrin-e2e-gitwork-");
    chmodSync(work, 0o777);

    const tools = fakeTools({ systemctl: { units: { system: [{ name: "shop.service", load: "loaded", active: "active", sub: "running", description: "Shop", fileState: "enabled" }], user: [] } } });
    fakes = tools.dir;
    server = await Sshd.start({ extra: tools.sshdExtra });
    w = await openWindow();
    s = w.s;
    await connectWithSudo(s, "git", server);
  });

  after(async () => {
    await w?.close();
    await server?.close();
    for (const r of restores) r();
    const keys = join(home, ".ssh/kavrin");
    if (home && existsSync(keys)) for (const f of readdirSync(keys)) if (!keysBefore.has(f)) rmSync(join(keys, f), { force: true });
    for (const d of [repos, work, fakes]) if (d) rmSync(d, { recursive: true, force: true });
    await release?.();
  });

  it("clones, pulls, pulls and restarts, shows a deploy key and forgets the checkout", async () => {
    await openServiceTab(s, "github", byTestId("github-tab"));
    const tab = `${DIALOG} ${byTestId("github-tab")}`;
    await waitFor("git's version", async () => /^git version/.test((await texts(s, `${tab} ${byTestId("git-probe")}`))[0] ?? ""), 30_000);
    assert.ok(await s.findByText(tab, "No checkouts yet"));

    await press(s, tab, "Clone");
    const dialog = byTestId("git-clone-dialog");
    await typeInto(s, "#git-url", "https://127.0.0.1/acme/shop");
    // Leaving the URL fills the blank destination from the repository's name.
    await s.click(await s.find("#git-dest"));
    await waitFor("the destination filled", async () => (await s.execute<string>(`return document.querySelector('#git-dest').value;`)) === "/srv/shop", 15_000);
    const dest = join(work, "shop");
    await typeInto(s, "#git-dest", `${dest}/`);
    const head = git(upstream, "rev-parse", "HEAD");
    await press(s, dialog, "Clone");
    await toastWith(s, `Cloned main @ ${head.slice(0, 7)}`, 60_000);
    assert.equal(git(dest, "rev-parse", "HEAD"), head);

    const card = `${tab} [data-testid="git-checkout"][data-path="${dest}"]`;
    const state = async () => (await texts(s, `${card} ${byTestId("git-state")}`))[0] ?? "";
    await waitFor("the state line", async () => (await state()) === `main · ${head.slice(0, 7)} · two`, 30_000);
    assert.equal((await texts(s, `${card} ${byTestId("git-last-pull")}`))[0], "Last pull never");

    writeFileSync(join(upstream, "README"), "one\ntwo\nthree\n");
    git(upstream, "commit", "-qam", "three");
    git(upstream, "push", "-q", "origin", "HEAD:main");
    const three = git(upstream, "rev-parse", "HEAD");
    await press(s, card, "Pull");
    await toastWith(s, `Pulled main @ ${three.slice(0, 7)}`, 60_000);
    await waitFor("the pulled state", async () => (await state()) === `main · ${three.slice(0, 7)} · three`, 30_000);
    assert.notEqual((await texts(s, `${card} ${byTestId("git-last-pull")}`))[0], "Last pull never");

    // Bind the unit (system scope), then pull and restart it.
    await typeInto(s, `${card} ${byTestId("unit-input")}`, "shop\uE007");
    await waitFor("the binding", () => s.find(`${card} ${byTestId("unit-binding-shop.service-system")}`));
    await press(s, card, "Pull & restart");
    await toastWith(s, "Pulled main and restarted 1 unit(s)", 60_000);
    assert.ok(fakeCalls(fakes, "systemctl").some((a) => a.includes("restart") && a.includes("shop.service")), "systemctl restart shop.service");
    await screenshotRoot("github-tab");

    // A deploy key for a private repository: made on the server and shown; no GitHub page for this host.
    await press(s, tab, "Clone");
    await typeInto(s, "#git-url", "git@127.0.0.1:acme/shop.git");
    await s.click(await s.find(`${dialog} ${byTestId("git-private")}`));
    await press(s, dialog, "Generate deploy key");
    await toastWith(s, "Deploy key is on the server", 60_000);
    const shown = await waitFor("the public key", () => s.execute<string | null>(`return document.querySelector('#git-public-key')?.value || null;`), 15_000);
    const made = readdirSync(join(home, ".ssh/kavrin")).filter((f) => f.endsWith(".pub") && !keysBefore.has(f));
    assert.equal(made.length, 1, made.join(", "));
    assert.equal(shown.trim(), readFileSync(join(home, ".ssh/kavrin", made[0]!), "utf8").trim());
    assert.ok(await s.findByText(dialog, "Add this key in the repository's Deploy keys settings, then clone."));
    assert.equal((await s.findAll(`${dialog} ${byTestId("git-add-key")}`)).length, 0);
    await screenshotRoot("github-deploy-key");
    await press(s, dialog, "Cancel");
    await waitFor("the clone dialog to close", async () => (await s.findAll(dialog)).length === 0);

    await press(s, card, "Forget checkout");
    const ask = await answerConfirm(s, "Forget “shop”?", "Forget checkout");
    assert.match(ask, new RegExp(`The files in ${dest} stay on the server`));
    await waitFor("the empty list", () => s.findByText(tab, "No checkouts yet"), 15_000);
    assert.ok(existsSync(join(dest, "README")), "the working copy stays");
    await press(s, DIALOG, "Close");
  });
});
