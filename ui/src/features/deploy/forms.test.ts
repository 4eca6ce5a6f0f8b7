import { describe, expect, it } from "vitest";
import { DEPLOY_AI_PROMPT, DEPLOY_AI_SKILL } from "./aiTexts";
import { initialSiteForm, siteRequest, withSiteName } from "./NginxSiteDialog";
import { DEFAULT_EXCLUDES, deployTargetDefaults, parseDeployConfig, type DeployTarget } from "./model";
import { hintsForNames } from "./projectHints";
import { initialServiceForm, templateFromForm, unitPathHint } from "./SystemdServiceDialog";
import { applyConfig, applyHints, configFileName, configFromForm, initialTargetForm, targetChanges } from "./targetForm";

const stored = (over: Partial<DeployTarget> = {}): DeployTarget =>
  ({ id: "t1", deletedAt: null, ...deployTargetDefaults(), server: "p1", name: "Site", localPath: "/Users/a/site", remotePath: "/srv/site", ...over }) as DeployTarget;

describe("project hints", () => {
  it.each([
    [["package.json", "requirements.txt"], "python", ["python3 -m venv .venv"], [".venv/bin/pip install -r requirements.txt"], "/w/.venv/bin/python /w/main.py"],
    [["pyproject.toml", "manage.py"], "python", ["python3 -m venv .venv"], [".venv/bin/pip install -e ."], "/w/.venv/bin/gunicorn app.wsgi:application --bind 127.0.0.1:8000"],
    [["package.json"], "node", [], ["npm ci --omit=dev"], "/usr/bin/node /w/server.js"],
    [["go.mod"], "go", [], ["go build -o app ."], "/w/app"],
    [["index.html"], "unknown", [], [], "/w/start.sh"],
  ])("%j is %s", (names, kind, setup, post, exec) => {
    const h = hintsForNames(new Set(names));
    expect([h.kind, h.setup, h.post, h.execStart("/w")]).toEqual([kind, setup, post, exec]);
  });

  it("fill a new target's blank name and commands, and change only the proxy guess of an existing one", () => {
    const node = hintsForNames(new Set(["package.json"]));
    const fresh = applyHints(initialTargetForm(undefined, undefined), "/home/me/shop/", node, true);
    expect([fresh.name, fresh.hooks, fresh.proxyGuess]).toEqual(["shop", [{ command: "npm ci --omit=dev", phase: "post", once: false }], "http://127.0.0.1:3000"]);
    const existing = initialTargetForm(stored({ postCommand: "make" }), undefined);
    const after = applyHints(existing, "/home/me/shop", node, false);
    expect(after).toEqual({ ...existing, localPath: "/home/me/shop", proxyGuess: "http://127.0.0.1:3000" });
  });
});

describe("the target form", () => {
  it("keeps the creating device's folder and records only this device's", () => {
    const f = { ...initialTargetForm(stored(), "/home/me/site"), name: " Site 2 " };
    expect(f.localPath).toBe("/home/me/site");
    const changes = targetChanges(f, stored(), "p1", "new");
    expect(changes).toMatchObject({ id: "t1", name: "Site 2", localPath: "/Users/a/site", remotePath: "/srv/site", excludes: [...DEFAULT_EXCLUDES] });
  });

  it("clears the once-only stamp when a once-only command changes, or when asked to run them again", () => {
    const t = stored({
      setupCompletedAt: "2026-12-01T00:00:00Z",
      hooks: [
        { command: "python3 -m venv .venv", phase: "pre", once: true },
        { command: "make", phase: "post", once: false },
      ],
    });
    const f = initialTargetForm(t, undefined);
    const edit = (i: number, command: string) => ({ ...f, hooks: f.hooks.map((h, j) => (j === i ? { ...h, command } : h)) });
    expect(targetChanges(edit(1, "make all"), t, "p1", "x").setupCompletedAt).toBe(t.setupCompletedAt);
    expect(targetChanges(edit(0, "python3 -m venv venv"), t, "p1", "x").setupCompletedAt).toBeNull();
    expect(targetChanges({ ...f, forceOnce: true }, t, "p1", "x").setupCompletedAt).toBeNull();
    expect(targetChanges(edit(1, "make all"), t, "p1", "x")).toMatchObject({ postCommand: "make all", setupCommands: ["python3 -m venv .venv"], setupOnce: true });
  });

  it("loads a config over the form, keeping the folder when the file has none, and saves one back", () => {
    const f = { ...initialTargetForm(undefined, undefined), localPath: "/home/me/app" };
    const loaded = applyConfig(f, parseDeployConfig('{"remotePath":"/srv/app/","name":"App","nginx":{"name":"app.example.com","proxyPass":"http://127.0.0.1:9000"}}'));
    expect([loaded.localPath, loaded.remotePath, loaded.excludes.split("\n"), loaded.hooks, loaded.proxyGuess]).toEqual([
      "/home/me/app",
      "/srv/app",
      [...DEFAULT_EXCLUDES],
      [{ command: "", phase: "post", once: false }],
      "http://127.0.0.1:9000",
    ]);
    const written = configFromForm({ ...loaded, keepReleases: 0, remotePath: " /srv/app// " });
    expect(written).toMatchObject({ localPath: "/home/me/app", remotePath: "/srv/app", keepReleases: 1, hooks: [], nginx: { serverName: "app.example.com" } });
  });

  it.each([
    ["My App/beta", "My_App_beta.json"],
    ["  ", "deploy.json"],
    ["site.v2-final", "site.v2-final.json"],
  ])("offers %j as %j", (name, file) => expect(configFileName(name)).toBe(file));
});

describe("the service and site forms", () => {
  it("fills a service from the target, and a user unit goes without a user", () => {
    const f = initialServiceForm({ targetName: "Shop API", remotePath: "/srv/shop/", useReleases: true, username: "deploy" });
    expect([f.name, f.execStart, f.workingDirectory, f.user]).toEqual(["shop-api", "/srv/shop/current/start.sh", "/srv/shop/current", "deploy"]);
    expect(templateFromForm({ ...f, scope: "user", environment: " A=1 \n\nB=2", wantedBy: " " })).toEqual({
      name: "shop-api",
      description: "Shop API",
      workingDirectory: "/srv/shop/current",
      execStart: "/srv/shop/current/start.sh",
      user: null,
      environmentFile: null,
      restart: "on-failure",
      serviceType: "simple",
      group: null,
      environment: ["A=1", "B=2"],
      after: "network.target",
      enable: true,
      start: true,
      scope: "user",
    });
    expect(unitPathHint("user")).toBe("Written as ~/.config/systemd/user/<name>.service");
  });

  it("carries the server name with the site name until it is edited by hand", () => {
    let f = initialSiteForm({ remotePath: "/srv/app", useReleases: false });
    f = withSiteName(withSiteName(f, "a.example.com"), "app.example.com");
    expect(f.serverName).toBe("app.example.com");
    f = withSiteName({ ...f, serverName: "www.example.com" }, "api.example.com");
    expect(f.serverName).toBe("www.example.com");
    expect(siteRequest({ ...f, mode: "static", root: " " }, "/srv/app", null)).toMatchObject({ proxyPass: null, root: "/srv/app", tlsEmail: null, enable: true });
  });
});

describe("the assistant's texts", () => {
  it("match their golden copies", async () => {
    await expect(DEPLOY_AI_PROMPT).toMatchFileSnapshot("./__golden__/deploy-ai-prompt.txt");
    await expect(DEPLOY_AI_SKILL).toMatchFileSnapshot("./__golden__/deploy-ai-skill.md");
  });

  it("show a skill example that loads as a config", () => {
    const json = /```json\n([\s\S]*?)\n```/.exec(DEPLOY_AI_SKILL)?.[1] ?? "";
    const config = parseDeployConfig(json);
    expect(config).toMatchObject({ name: "app", remotePath: "/srv/app", systemdUnits: [{ unit: "app.service", scope: "system", restart: true }] });
    expect(config.hooks.map((h) => h.phase)).toEqual(["pre", "post"]);
  });
});
