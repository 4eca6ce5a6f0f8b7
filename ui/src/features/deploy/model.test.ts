import { beforeEach, describe, expect, it } from "vitest";
import { DEFAULT_INVENTORY, emptyDirty } from "@/stores/inventory";
import { usePromptsStore } from "@/stores/prompts";
import { useInventoryStore } from "@/features/inventory/store";
import { installScriptedCore } from "@/test/scriptedCore";
import {
  DEFAULT_EXCLUDES,
  addExclude,
  deleteDeployTarget,
  deployTargetDefaults,
  deployTargetsFor,
  hooksFromTarget,
  mergeExcludes,
  normalizeUnitName,
  parseDeployConfig,
  partitionHooks,
  recordDeploy,
  recordSetup,
  requestForThisDevice,
  saveDeployTarget,
  serializeDeployConfig,
  slugUnitName,
  toRequest,
  unitsFromTarget,
  unitsNeedSudo,
  unitsToRestart,
  workingDirectory,
  type DeployTarget,
} from "./model";
import { useDeployLocalPathsStore } from "./persisted";

const storeCalls = { "plugin:store|load": () => 1, "plugin:store|get": () => null, "plugin:store|set": () => null };

const target = (over: Partial<DeployTarget> = {}): DeployTarget =>
  ({ id: "t1", deletedAt: null, ...deployTargetDefaults(), server: "srv", name: "Site", localPath: "/home/me/site", remotePath: "/srv/site", ...over }) as DeployTarget;

beforeEach(() => {
  useInventoryStore.setState({ ...DEFAULT_INVENTORY, deployTargets: {}, dirty: emptyDirty() });
  useDeployLocalPathsStore.setState({ byTarget: {} });
});

describe("excludes", () => {
  it("puts the target's patterns first, then the defaults, trimmed and without repeats", () => {
    const merged = mergeExcludes(["  data ", "node_modules", ""]);
    expect(merged).toEqual(["data", "node_modules", ...DEFAULT_EXCLUDES.filter((d) => d !== "node_modules")]);
    expect(merged).toHaveLength(16);
  });

  it.each([
    [["a"], "build/", ["a", "build"]],
    [["a", " build "], "build", ["a", " build "]],
    [["a"], "  /  ", ["a"]],
  ])("addExclude(%j, %j)", (list, pattern, want) => {
    expect(addExclude(list, pattern)).toEqual(want);
  });
});

describe("hooks", () => {
  it("reads the older fields when a target has no hooks", () => {
    const t = target({ setupCommands: ["apt-get update"], postCommand: "npm ci\n# build it\nnpm run build" });
    expect(hooksFromTarget(t)).toEqual([
      { command: "apt-get update", phase: "pre", once: true },
      { command: "npm ci", phase: "post", once: false },
      { command: "npm run build", phase: "post", once: false },
    ]);
  });

  it("gives one empty post row for a target without commands, and no commands in its request", () => {
    expect(hooksFromTarget(target())).toEqual([{ command: "", phase: "post", once: false }]);
    const r = toRequest(target());
    expect([r.setupCommands, r.preCommands, r.postCommands, r.postOnceCommands, r.postCommand, r.runSetup]).toEqual([[], [], [], [], null, false]);
  });

  it("sorts the hooks into the four lists by phase and once", () => {
    const p = partitionHooks(
      [
        { command: " mkdir -p data ", phase: "pre", once: true },
        { command: "echo pre", phase: "pre", once: false },
        { command: "", phase: "post", once: false },
        { command: "migrate", phase: "post", once: true },
        { command: "npm ci", phase: "bogus" as "post", once: false },
      ],
      null,
    );
    expect(p).toEqual({
      hooks: [
        { command: "mkdir -p data", phase: "pre", once: true },
        { command: "echo pre", phase: "pre", once: false },
        { command: "migrate", phase: "post", once: true },
        { command: "npm ci", phase: "post", once: false },
      ],
      setupCommands: ["mkdir -p data"],
      preCommands: ["echo pre"],
      postCommands: ["npm ci"],
      postOnceCommands: ["migrate"],
    });
    expect(partitionHooks([], target({ postCommand: "make" })).postCommands).toEqual(["make"]);
  });
});

describe("units", () => {
  it("normalises bindings and falls back to the older single unit", () => {
    expect(unitsFromTarget(target({ systemdUnits: [{ unit: "app", scope: "user", restart: true }, { unit: " ", scope: "system", restart: true }] }))).toEqual([
      { unit: "app.service", scope: "user", restart: true },
    ]);
    expect(unitsFromTarget(target({ systemdUnit: "worker.timer", systemdScope: "user", restartAfterDeploy: false }))).toEqual([
      { unit: "worker.timer", scope: "user", restart: false },
    ]);
    expect(unitsFromTarget(target())).toEqual([]);
    expect(normalizeUnitName("  ")).toBe("");
  });

  it.each([
    ["none marked restarts every named unit", [{ unit: "a.service", scope: "user", restart: false }, { unit: "", scope: "system", restart: false }], ["a.service"], false],
    ["only the marked ones", [{ unit: "a.service", scope: "system", restart: false }, { unit: "b.service", scope: "user", restart: true }], ["b.service"], false],
    ["a marked system unit needs sudo", [{ unit: "a.service", scope: "system", restart: true }], ["a.service"], true],
  ] as const)("%s", (_name, units, restart, sudo) => {
    expect(unitsToRestart(units).map((u) => u.unit)).toEqual(restart);
    expect(unitsNeedSudo(units)).toBe(sudo);
  });

  it.each([
    ["My App (prod)", "my-app-prod"],
    ["!!!", "app"],
    ["Shop API", "shop-api"],
    ["x".repeat(60), "x".repeat(48)],
  ])("slugUnitName(%j) = %j", (v, want) => expect(slugUnitName(v)).toBe(want));

  it.each([
    ["/srv/shop/", true, "/srv/shop/current"],
    ["/srv/shop", false, "/srv/shop"],
    ["/", false, "/"],
    ["///", true, "/current"],
  ])("workingDirectory(%j, %j) = %j", (p, r, want) => expect(workingDirectory(p, r)).toBe(want));
});

describe("toRequest", () => {
  it("translates every field of the target", () => {
    const t = target({
      excludes: ["data"],
      hooks: [
        { command: "python3 -m venv .venv", phase: "pre", once: true },
        { command: "pip install -r requirements.txt", phase: "post", once: false },
        { command: "systemctl --user daemon-reload", phase: "post", once: false },
      ],
      systemdUnits: [{ unit: "app", scope: "system", restart: true }],
      useReleases: true,
      keepReleases: 3,
      deleteRemoved: true,
    });
    expect(toRequest(t, { sudoPassword: "pw", localPath: "/here" })).toEqual({
      localPath: "/here",
      remotePath: "/srv/site",
      excludes: mergeExcludes(["data"]),
      releases: true,
      keepReleases: 3,
      deleteRemoved: true,
      postCommand: "pip install -r requirements.txt\nsystemctl --user daemon-reload",
      postCommands: ["pip install -r requirements.txt", "systemctl --user daemon-reload"],
      setupCommands: ["python3 -m venv .venv"],
      preCommands: [],
      postOnceCommands: [],
      runSetup: true,
      systemdUnits: [{ unit: "app.service", scope: "system", restart: true }],
      systemdUnit: "app.service",
      systemdScope: "system",
      restartUnit: true,
      sudoPassword: "pw",
      targetId: "t1",
      listRemoved: true,
    });
  });

  it("runs once-only commands only until they succeeded, unless forced", () => {
    const t = target({ hooks: [{ command: "migrate", phase: "post", once: true }], setupCompletedAt: "2026-01-01T00:00:00Z" });
    expect(toRequest(t).runSetup).toBe(false);
    expect(toRequest(t, { forceSetup: true }).runSetup).toBe(true);
    expect(toRequest({ ...t, setupCompletedAt: null }).runSetup).toBe(true);
  });
});

describe("inventory operations", () => {
  it("saves over the defaults, stamps deploys and setups, and deletes as a tombstone", () => {
    const t = saveDeployTarget({ server: "srv", name: "B" });
    saveDeployTarget({ server: "srv", name: "A" });
    saveDeployTarget({ server: "other", name: "C" });
    expect(t.excludes).toEqual([...DEFAULT_EXCLUDES]);
    expect(t.keepReleases).toBe(5);
    expect(deployTargetsFor("srv").map((x) => x.name)).toEqual(["A", "B"]);
    expect(deployTargetsFor(null)).toEqual([]);

    useInventoryStore.setState({ dirty: emptyDirty() });
    recordDeploy(t.id);
    expect(useInventoryStore.getState().dirty.deployTargets).toEqual([]);
    recordSetup(t.id);
    const stamped = useInventoryStore.getState().deployTargets[t.id] as DeployTarget;
    expect(stamped.lastDeployedAt).toBeTruthy();
    expect(stamped.setupCompletedAt).toBeTruthy();
    expect(useInventoryStore.getState().dirty.deployTargets).toEqual([t.id]);

    const edited = saveDeployTarget({ id: t.id, name: "B2" });
    expect(edited.createdAt).toBe(t.createdAt);
    deleteDeployTarget(t.id);
    expect(deployTargetsFor("srv").map((x) => x.name)).toEqual(["A"]);
    expect(useInventoryStore.getState().deployTargets[t.id]).toMatchObject({ deletedAt: expect.any(String), name: "B2" });
    recordDeploy("missing");
    expect(Object.keys(useInventoryStore.getState().deployTargets)).toHaveLength(3);
  });
});

describe("requestForThisDevice", () => {
  function answerConfirm(answer: boolean) {
    const seen: string[] = [];
    const stop = usePromptsStore.subscribe((s) => {
      const head = s.queue[0];
      if (!head || head.kind !== "confirm") return;
      seen.push(head.options.title);
      queueMicrotask(() => usePromptsStore.getState().answer(head.id, answer ? "once" : false));
    });
    return { seen, stop };
  }

  it("uses the folder recorded on this device when it exists", async () => {
    const core = installScriptedCore({ ...storeCalls, local_list: () => ({ path: "/mine", entries: [] }) });
    useDeployLocalPathsStore.getState().setPath("t1", "/mine");
    expect((await requestForThisDevice(target()))?.localPath).toBe("/mine");
    expect(core.of("local_list")).toEqual([{ path: "/mine" }]);
    core.uninstall();
  });

  it("asks for a folder when the target's is not on this computer, and records the choice", async () => {
    const core = installScriptedCore({
      ...storeCalls,
      local_list: () => {
        throw { kind: "io", message: "No such file or directory", data: null };
      },
      "plugin:dialog|open": () => " /picked ",
    });
    const q = answerConfirm(true);
    const r = await requestForThisDevice(target());
    q.stop();
    expect(q.seen).toEqual(["Choose the folder for “Site”"]);
    expect(core.of("plugin:dialog|open")[0]).toMatchObject({ title: "Folder for Site", directory: true });
    expect(r?.localPath).toBe("/picked");
    expect(useDeployLocalPathsStore.getState().pathFor("t1")).toBe("/picked");
    core.uninstall();
  });

  it("gives nothing when the question is declined or no folder is picked", async () => {
    const core = installScriptedCore({ ...storeCalls, local_list: () => Promise.reject(new Error("gone")), "plugin:dialog|open": () => null });
    let q = answerConfirm(false);
    expect(await requestForThisDevice(target())).toBeNull();
    q.stop();
    expect(core.of("plugin:dialog|open")).toEqual([]);
    q = answerConfirm(true);
    expect(await requestForThisDevice(target())).toBeNull();
    q.stop();
    expect(useDeployLocalPathsStore.getState().byTarget).toEqual({});
    core.uninstall();
  });
});

describe("deploy config file", () => {
  it.each([
    ["not json", "{", "That file is not valid JSON."],
    ["null", "null", "A deploy config must be a JSON object."],
    ["an array", "[]", "A deploy config must be a JSON object."],
    ["another kind", '{"kind":"other","remotePath":"/srv"}', "Unsupported config kind: other"],
    ["a relative path", '{"remotePath":"srv/app"}', "remotePath must be an absolute path on the server, such as /srv/app."],
    ["a path that is not text", '{"remotePath":7}', "remotePath must be an absolute path on the server, such as /srv/app."],
  ])("refuses %s", (_n, text, message) => {
    expect(() => parseDeployConfig(text)).toThrow(message);
  });

  it.each([
    [0, 1],
    [80, 50],
    ["7", 5],
    [2.5, 2.5],
    [null, 5],
  ])("keepReleases %j loads as %j", (keep, want) => {
    expect(parseDeployConfig(JSON.stringify({ remotePath: "/srv", keepReleases: keep })).keepReleases).toBe(want);
  });

  it("normalises every field and reads a null kind", () => {
    const parsed = parseDeployConfig(
      JSON.stringify({
        kind: null,
        version: 9,
        name: "  ",
        localPath: "  ",
        remotePath: " /srv/app// ",
        excludes: [" data ", "", 3, "logs"],
        hooks: [{ command: " venv ", phase: "pre", once: 1 }, { command: "" }, "x", { command: "npm ci", phase: "PRE" }],
        systemdUnits: [{ unit: "app", scope: "user" }, { unit: "w.timer", restart: false }, { unit: " " }],
        useReleases: "yes",
        deleteRemoved: 0,
        nginx: { serverName: " example.com ", mode: "static", root: " ", advancedConfig: " server {} ", issueTls: 1 },
      }),
    );
    expect(parsed).toEqual({
      kind: "kavrin.deploy",
      version: 1,
      name: "Deploy",
      remotePath: "/srv/app",
      excludes: ["data", "logs"],
      hooks: [
        { command: "venv", phase: "pre", once: true },
        { command: "npm ci", phase: "post", once: false },
      ],
      systemdUnits: [
        { unit: "app", scope: "user", restart: true },
        { unit: "w.timer", scope: "system", restart: false },
      ],
      useReleases: true,
      keepReleases: 5,
      deleteRemoved: false,
      nginx: { name: "example.com", serverName: "example.com", mode: "static", issueTls: true, advancedConfig: "server {}" },
    });
    expect(parseDeployConfig('{"remotePath":"/","nginx":{"name":" ","serverName":""}}')).not.toHaveProperty("nginx");
    expect(parseDeployConfig('{"remotePath":"/","nginx":[1]}')).not.toHaveProperty("nginx");
  });

  it("writes the keys in order, leaves absent ones out, and reads back what it wrote", () => {
    const config = parseDeployConfig(
      JSON.stringify({ remotePath: "/srv/app", name: "App", hooks: [{ command: "make", phase: "post" }], nginx: { name: "app.example.com", proxyPass: "http://127.0.0.1:3000" } }),
    );
    const text = serializeDeployConfig({ ...config, keepReleases: 99 });
    expect(text.endsWith("}\n")).toBe(true);
    expect(text).toBe(
      `${JSON.stringify(
        {
          kind: "kavrin.deploy",
          version: 1,
          name: "App",
          remotePath: "/srv/app",
          excludes: [],
          hooks: [{ command: "make", phase: "post", once: false }],
          systemdUnits: [],
          useReleases: false,
          keepReleases: 50,
          deleteRemoved: false,
          nginx: { name: "app.example.com", serverName: "app.example.com", mode: "proxy", proxyPass: "http://127.0.0.1:3000", issueTls: false },
        },
        null,
        2,
      )}\n`,
    );
    expect(parseDeployConfig(text)).toEqual({ ...config, keepReleases: 50 });
  });
});
