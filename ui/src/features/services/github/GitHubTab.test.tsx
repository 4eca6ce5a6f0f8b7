import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, screen, waitFor, within } from "@testing-library/react";
import { toasts } from "@/test/toastMock";
import { sessionSnapshot } from "@/test/snapshots";
import { confirmation, coreError, renderTab, settle, SUDO } from "@/test/serviceTabs";
import { useInventoryStore } from "@/stores/inventory";
import { whenHydrated } from "@/stores/persist";
import { useSessionsStore } from "@/stores/sessions";
import type { GitDeployKey, GitInspect, GitRemote } from "@/types/ipc";
import type { SystemdBinding } from "@/features/deploy/model";
import { ensureSudoPasswordForSession } from "../sudoPassword";
import { gitCheckoutsFor, githubDeployKeyUrl, pickedDestination, saveGitCheckout, type GitCheckout } from "./checkouts";
import { GitHubTab } from "./GitHubTab";

vi.mock("sonner", () => import("@/test/toastMock"));
vi.mock("../sudoPassword", () => ({ ensureSudoPasswordForSession: vi.fn(async () => "sudo-pw") }));
const opened: string[] = [];
vi.mock("@/lib/links", () => ({ openExternalUrl: vi.fn(async (url: string) => opened.push(url)) }));

beforeEach(async () => {
  await whenHydrated(useInventoryStore);
  useInventoryStore.setState({ gitCheckouts: {} });
  act(() => useSessionsStore.getState().add(sessionSnapshot("s1", "p1"), "s1"));
});
afterEach(() => {
  toasts.length = 0;
  opened.length = 0;
  vi.mocked(ensureSudoPasswordForSession).mockClear();
  useSessionsStore.setState({ sessions: {}, order: [] });
});

const inspect = (over: Partial<GitInspect> = {}): GitInspect => ({ path: "/srv/shop", branch: "main", commit: "abcdef1234567", subject: "Fix the cart", dirty: false, ahead: 0, behind: 0, ...over });
const remote = (over: Partial<GitRemote> = {}): GitRemote => ({
  host: "github.com",
  owner: "acme",
  repo: "shop",
  httpsUrl: "https://github.com/acme/shop.git",
  sshUrl: "git@github.com:acme/shop.git",
  deployKeyUrl: "https://github.com/acme/shop/settings/keys",
  ...over,
});
const binding = (unit: string, scope: "system" | "user", restart = true): SystemdBinding => ({ unit, scope, restart });
const checkout = (over: Partial<GitCheckout> = {}) =>
  saveGitCheckout({ server: "p1", name: "shop", repoUrl: "https://github.com/acme/shop", remotePath: "/srv/shop", branch: "main", ...over });

const BASE = { git_probe: () => ({ installed: true, version: "git version 2.39.5" }), git_inspect: () => inspect(), systemd_list: () => [] };
const card = () => screen.getByTestId("git-checkout");

describe("checkout rules", () => {
  it.each<[string | null, string | null]>([
    ["https://github.com/acme/shop/settings/keys", "https://github.com/acme/shop/settings/keys"],
    ["https://gitlab.com/acme/shop/-/settings/repository", null],
    ["http://github.com/acme/shop/settings/keys", null],
    ["https://github.com.evil.example/acme/shop/settings/keys", null],
    ["https://github.com:8443/acme/shop/settings/keys", null],
    ["https://user@github.com/acme/shop/settings/keys", null],
    ["javascript:alert(1)", null],
    [null, null],
  ])("the deploy-key page %j opens as %j", (url, page) => expect(githubDeployKeyUrl(url)).toBe(page));

  it.each([
    ["/srv", "shop", "/srv/shop"],
    ["/srv/shop/", "shop", "/srv/shop"],
    ["/", "shop", "/shop"],
    ["/srv/app", null, "/srv/app"],
  ])("picking %j with repository %j gives %j", (folder, repo, dest) => expect(pickedDestination(folder, repo)).toBe(dest));

  it("lists the live checkouts of a server by sort order, then name", () => {
    checkout({ name: "b" });
    checkout({ name: "a" });
    checkout({ name: "first", sortOrder: -1 });
    checkout({ name: "gone", deletedAt: "2026-01-01T00:00:00Z" });
    checkout({ name: "other", server: "p2" });
    expect(gitCheckoutsFor("p1").map((c) => c.name)).toEqual(["first", "a", "b"]);
    expect(gitCheckoutsFor(null)).toEqual([]);
  });
});

describe("the GitHub tab", () => {
  it("shows git's version and the empty state; a missing git offers Install and blocks Clone", async () => {
    let installed = false;
    const { core, user } = renderTab(<GitHubTab sessionId="s1" profileId="p1" />, {
      git_probe: () => ({ installed, version: installed ? "git version 2.39.5" : null }),
      git_install: () => {
        installed = true;
        return null;
      },
    });
    expect(await screen.findByText("git is not installed on this server.")).toBeInTheDocument();
    expect(screen.getByText("No checkouts yet")).toBeInTheDocument();
    expect(screen.getByTestId("git-clone")).toBeDisabled();
    await user.click(screen.getByTestId("git-install"));
    await waitFor(() => expect(screen.getByTestId("git-probe")).toHaveTextContent("git version 2.39.5"));
    expect(core.of("git_install")).toEqual([{ sessionId: "s1", sudoPassword: SUDO }]);
    expect(toasts).toContainEqual(["success", "git is installed", undefined]);
    expect(screen.getByTestId("git-clone")).toBeEnabled();
    expect(screen.queryByTestId("git-install")).toBeNull();
  });

  it("a failed probe reads as no git but leaves Clone usable", async () => {
    renderTab(<GitHubTab sessionId="s1" profileId="p1" />, {
      git_probe: () => {
        throw coreError("timed out");
      },
    });
    expect(await screen.findByText("git is not installed on this server.")).toBeInTheDocument();
    expect(screen.getByTestId("git-clone")).toBeEnabled();
    expect(screen.queryByTestId("git-install")).toBeNull();
  });

  it("a card shows the state line; forgetting asks and only marks the record deleted", async () => {
    const c = checkout({ privateRepo: true, keyAlias: "acme-shop" });
    const { core, user } = renderTab(<GitHubTab sessionId="s1" profileId="p1" />, { ...BASE, git_inspect: () => inspect({ dirty: true, behind: 2, ahead: 1 }) });
    await waitFor(() => expect(within(card()).getByTestId("git-state")).toHaveTextContent("main · abcdef1 · Fix the cart · 2 behind · 1 ahead"));
    expect(card()).toHaveTextContent("privatedirty");
    expect(within(card()).getByTestId("git-last-pull")).toHaveTextContent("Last pull never");
    await user.click(within(card()).getByRole("button", { name: "Forget checkout" }));
    const ask = await confirmation("Forget “shop”?");
    expect(ask.text).toContain("The files in /srv/shop stay on the server. Only this checkout record is removed.");
    await user.click(ask.button("Forget checkout"));
    await waitFor(() => expect(screen.getByText("No checkouts yet")).toBeInTheDocument());
    expect(useInventoryStore.getState().gitCheckouts[c.id]?.deletedAt).toBeTruthy();
    expect(core.calls.map((x) => x.cmd).filter((cmd) => !["git_probe", "git_inspect", "systemd_list"].includes(cmd))).toEqual([]);
  });

  it("a failed inspect shows its message in the card", async () => {
    checkout();
    renderTab(<GitHubTab sessionId="s1" profileId="p1" />, { ...BASE, git_inspect: () => {
      throw coreError("/srv/shop is not a git working copy.");
    } });
    await waitFor(() => expect(within(card()).getByTestId("git-state")).toHaveTextContent("/srv/shop is not a git working copy."));
  });
});

describe("pull and restart", () => {
  const pulled = { inspect: inspect({ commit: "1234567890" }), log: "Fast-forward" };

  it.each<[string, SystemdBinding[], string, number]>([
    ["no bindings behaves like Pull", [], "Pulled main @ 1234567", 0],
    ["user-scope bindings need no sudo password", [binding("app.service", "user")], "Pulled main and restarted 1 unit(s)", 0],
    ["one system-scope binding fetches it once", [binding("app.service", "user"), binding("worker.service", "system", false), binding("web.service", "system")], "Pulled main and restarted 2 unit(s)", 1],
  ])("Pull & restart with %s", async (_case, systemdUnits, toast, sudoCalls) => {
    checkout({ systemdUnits });
    const { core, user } = renderTab(<GitHubTab sessionId="s1" profileId="p1" />, { ...BASE, git_pull: () => pulled, git_restart_units: (a) => (a.units as { unit: string }[]).map((u) => u.unit) });
    await screen.findByTestId("git-checkout");
    vi.mocked(ensureSudoPasswordForSession).mockClear();
    await user.click(screen.getByTestId("git-pull-restart"));
    await waitFor(() => expect(toasts).toContainEqual(["success", toast, undefined]));
    expect(vi.mocked(ensureSudoPasswordForSession)).toHaveBeenCalledTimes(sudoCalls);
    const restarted = core.of("git_restart_units");
    if (systemdUnits.length === 0) expect(restarted).toEqual([]);
    else expect(restarted[0]!.sudoPassword).toBe(sudoCalls ? SUDO : null);
  });

  it("a pull whose restart fails is still recorded, and the failure is toasted", async () => {
    const c = checkout({ systemdUnits: [binding("web.service", "system")] });
    const { core, user } = renderTab(<GitHubTab sessionId="s1" profileId="p1" />, {
      ...BASE,
      git_pull: () => pulled,
      git_restart_units: () => {
        throw coreError("Job for web.service failed.");
      },
    });
    await screen.findByTestId("git-checkout");
    await user.click(screen.getByTestId("git-pull-restart"));
    await waitFor(() => expect(toasts).toContainEqual(["error", "Could not update the working copy", { description: "Job for web.service failed." }]));
    expect((useInventoryStore.getState().gitCheckouts[c.id] as GitCheckout).lastPulledAt).toBeTruthy();
    expect(within(card()).getByTestId("git-last-pull")).not.toHaveTextContent("never");
    expect(core.of("git_restart_units")).toEqual([{ sessionId: "s1", units: [{ unit: "web.service", scope: "system" }], sudoPassword: SUDO }]);
    // The state line is asked again after the pull.
    await waitFor(() => expect(core.of("git_inspect").length).toBeGreaterThanOrEqual(2));
    expect(screen.getByTestId("git-pull")).toBeEnabled();
  });

  it("Restart is there only with units to restart and names what restarted", async () => {
    checkout({ systemdUnits: [binding("web.service", "user")] });
    const { user } = renderTab(<GitHubTab sessionId="s1" profileId="p1" />, { ...BASE, git_restart_units: () => ["web.service"] });
    await screen.findByTestId("git-checkout");
    await user.click(screen.getByTestId("git-restart"));
    await waitFor(() => expect(toasts).toContainEqual(["success", "Restarted web.service", undefined]));
  });

  it("Open folder moves the session's file manager there and shows its terminal view", async () => {
    checkout();
    const { user } = renderTab(<GitHubTab sessionId="s1" profileId="p1" />, BASE);
    act(() => useSessionsStore.getState().setView("s1", "services"));
    await user.click(await screen.findByTestId("git-open-folder"));
    const { useSessionFilesStore } = await import("@/features/files/sessionFiles");
    expect(useSessionFilesStore.getState().bySession.s1?.currentPath).toBe("/srv/shop");
    expect(useSessionsStore.getState().sessions.s1?.view).toBe("terminal");
  });
});

describe("the deploy key", () => {
  it.each<[string, () => GitRemote, string | null]>([
    ["a GitHub URL opens the page the core answered", () => remote(), "https://github.com/acme/shop/settings/keys"],
    ["a GitLab URL gets no GitHub button", () => remote({ host: "gitlab.com", deployKeyUrl: "https://gitlab.com/acme/shop/-/settings/repository" }), null],
    ["a URL the core cannot read gets no button", () => {
      throw coreError("Use an https://github.com/owner/repo or git@github.com:owner/repo.git URL.");
    }, null],
  ])("%s", async (_case, parse, page) => {
    checkout({ privateRepo: true, keyAlias: "acme-shop", repoUrl: "git@github.com:acme/shop.git" });
    const { core, user } = renderTab(<GitHubTab sessionId="s1" profileId="p1" />, { ...BASE, git_public_key: () => "ssh-ed25519 AAAA kavrin-acme-shop", git_parse_url: parse });
    await user.click(await screen.findByTestId("git-deploy-key"));
    const dialog = await screen.findByTestId("git-key-dialog");
    expect(within(dialog).getByLabelText("Public key")).toHaveValue("ssh-ed25519 AAAA kavrin-acme-shop");
    expect(core.of("git_public_key")).toEqual([{ sessionId: "s1", alias: "acme-shop" }]);
    const open = within(dialog).queryByTestId("git-open-github");
    expect(open !== null).toBe(page !== null);
    if (open) {
      await user.click(open);
      expect(opened).toEqual([page]);
    }
  });

  it("a checkout without a key alias has no Deploy key button", async () => {
    checkout();
    renderTab(<GitHubTab sessionId="s1" profileId="p1" />, BASE);
    await screen.findByTestId("git-checkout");
    expect(screen.queryByTestId("git-deploy-key")).toBeNull();
  });
});

describe("the clone dialog", () => {
  const key = (over: Partial<GitDeployKey> = {}): GitDeployKey => ({
    alias: "acme-shop",
    hostAlias: "github-acme-shop",
    publicKey: "ssh-ed25519 AAAA kavrin",
    cloneUrl: "git@github-acme-shop:acme/shop.git",
    deployKeyUrl: "https://github.com/acme/shop/settings/keys",
    remote: remote(),
    hostKeys: [],
    ...over,
  });

  async function openDialog(extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
    const rendered = renderTab(<GitHubTab sessionId="s1" profileId="p1" />, { ...BASE, git_parse_url: () => remote(), ...extra });
    await waitFor(() => expect(screen.getByTestId("git-probe")).toHaveTextContent("git version"));
    await rendered.user.click(screen.getByTestId("git-clone"));
    await screen.findByTestId("git-clone-dialog");
    return rendered;
  }

  it("leaving the URL fills a blank destination, keeps a typed one, and sends it without trailing slashes", async () => {
    const { core, user } = await openDialog({ git_clone: () => inspect({ branch: "main", commit: "feedface99" }) });
    const url = screen.getByLabelText("Repository URL");
    await user.type(url, "  https://github.com/acme/shop  ");
    await user.tab();
    await waitFor(() => expect(screen.getByLabelText("Destination on the server")).toHaveValue("/srv/shop"));
    const dest = screen.getByLabelText("Destination on the server");
    await user.clear(dest);
    await user.type(dest, "/srv/app/");
    await user.click(url);
    await user.tab();
    await settle();
    expect(dest).toHaveValue("/srv/app/");
    await user.click(screen.getByTestId("git-clone-submit"));
    await waitFor(() => expect(toasts).toContainEqual(["success", "Cloned main @ feedfac", undefined]));
    expect(core.of("git_clone")).toEqual([{ sessionId: "s1", request: { repoUrl: "https://github.com/acme/shop", destination: "/srv/app", branch: "", privateRepo: false, alias: null } }]);
    const saved = gitCheckoutsFor("p1");
    expect(saved.map((c) => [c.name, c.remotePath, c.branch, c.keyAlias, c.privateRepo])).toEqual([["shop", "/srv/app", "main", "", false]]);
    expect(screen.queryByTestId("git-clone-dialog")).toBeNull();
  });

  it("a private repository clones only once a key is generated; editing the URL discards the key", async () => {
    const { core, user } = await openDialog({ git_prepare_key: () => key(), git_clone: () => inspect() });
    await user.type(screen.getByLabelText("Repository URL"), "git@github.com:acme/shop.git");
    await user.tab();
    await waitFor(() => expect(screen.getByLabelText("Destination on the server")).toHaveValue("/srv/shop"));
    expect(screen.getByTestId("git-clone-submit")).toBeEnabled();
    await user.click(screen.getByTestId("git-private"));
    expect(screen.getByTestId("git-clone-submit")).toBeDisabled();
    await user.click(screen.getByTestId("git-generate-key"));
    await waitFor(() => expect(screen.getByTestId("git-clone-submit")).toBeEnabled());
    expect(core.of("git_prepare_key")).toEqual([{ sessionId: "s1", repoUrl: "git@github.com:acme/shop.git", alias: null }]);
    expect(toasts).toContainEqual(["success", "Deploy key is on the server", undefined]);
    await user.click(screen.getByTestId("git-add-key"));
    expect(opened).toEqual(["https://github.com/acme/shop/settings/keys"]);
    await user.type(screen.getByLabelText("Repository URL"), "x");
    expect(screen.getByTestId("git-clone-submit")).toBeDisabled();
    expect(screen.getByTestId("git-generate-key")).toBeInTheDocument();
  });

  it("a key without a GitHub page says where to add it; a failed clone keeps the dialog and its input", async () => {
    const { user } = await openDialog({
      git_prepare_key: () => key({ deployKeyUrl: "https://gitlab.com/acme/shop/-/settings/repository", remote: remote({ host: "gitlab.com" }) }),
      git_clone: () => {
        throw coreError("Destination /srv/shop is not empty.");
      },
    });
    await user.type(screen.getByLabelText("Repository URL"), "git@gitlab.com:acme/shop.git");
    await user.tab();
    await waitFor(() => expect(screen.getByLabelText("Destination on the server")).toHaveValue("/srv/shop"));
    await user.click(screen.getByTestId("git-private"));
    await user.click(screen.getByTestId("git-generate-key"));
    expect(await screen.findByText("Add this key in the repository's Deploy keys settings, then clone.")).toBeInTheDocument();
    expect(screen.queryByTestId("git-add-key")).toBeNull();
    await user.click(screen.getByTestId("git-clone-submit"));
    await waitFor(() => expect(toasts).toContainEqual(["error", "Could not clone the repository", { description: "Destination /srv/shop is not empty." }]));
    expect(screen.getByLabelText("Destination on the server")).toHaveValue("/srv/shop");
    expect(gitCheckoutsFor("p1")).toEqual([]);
  });
});
