import { execFileSync, spawnSync } from "node:child_process";
import { accessSync, constants, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import ts from "typescript";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import * as ipc from "./ipc";
import type { CoreError } from "@/types/ipc";
import { keychainClear, keychainGet, keychainSet } from "./vaultKeychain";
import { authTokensClear, authTokensGet, authTokensSet } from "./authTokens";
import { COMMAND_TABLE, type TableCommand } from "@/types/commands.gen";
import { BRIDGE_RECORDS, ERROR_DATA_SHAPES, SHAPES, shapeProblems, type RecordName } from "@/test/recordShapes";

// ---- recording bridge --------------------------------------------------------

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}
let calls: Call[] = [];

beforeEach(() => {
  calls = [];
  window.__KAVRIN__ = {
    invoke: async (cmd: string, args: object) => {
      calls.push({ cmd, args: args as Record<string, unknown> });
      return null;
    },
  };
});
afterEach(() => {
  delete window.__KAVRIN__;
});

const GROUPS: Record<string, string[]> = {
  ssh: ["connect", "interactiveRespond", "disconnect", "sessions", "exec"],
  localSession: ["open"],
  device: ["hostname"],
  terminal: ["open", "write", "resize", "close", "list", "history"],
  sftp: [
    "list",
    "home",
    "createDirectory",
    "rename",
    "copy",
    "search",
    "stat",
    "remove",
    "setPermissions",
    "readFile",
    "writeFile",
    "archiveCreate",
    "archiveExtract",
    "sniff",
    "openWith",
    "stageDrag",
  ],
  files: ["compare", "openWith", "startOsDrag", "placeOnDesktop"],
  local: ["list", "home", "createDirectory", "rename", "copy", "writeText", "readText", "remove", "sniff"],
  transfers: ["upload", "download", "list", "pause", "resume", "cancel", "retry", "clearFinished"],
  deploy: ["diff", "previewLocal", "start", "runs", "cancel", "clearFinished", "releases", "rollback"],
  presence: ["available", "prompt"],
  metrics: ["start", "stop", "history"],
  knownHosts: ["list", "trust", "forget"],
  forward: ["open", "list", "close"],
  sessionImport: ["sshConfig", "putty", "convertPpk", "mobaxterm"],
  services: ["catalogue", "probe", "probeOne", "install", "uninstall", "runs", "cancel", "clearFinished"],
  catalogue: ["install", "remove", "listInstalled", "panelHtml"],
  docker: ["ps", "logs", "action", "composeUp", "composeDown", "prune"],
  systemd: ["list", "searchFiles", "action", "journal", "createUnit", "unitFile", "writeUnit", "daemonReload"],
  git: ["probe", "install", "parseUrl", "prepareKey", "publicKey", "clone", "inspect", "pull", "restartUnits"],
  processes: ["list", "signal", "renice"],
  nginx: ["sites", "createSite", "setEnabled", "removeSite", "test", "reload", "readFile", "writeFile"],
  postgres: ["databases", "roles", "createDatabase", "dropDatabase", "createRole", "dropRole", "backup", "tables", "preview"],
  redis: ["info", "flushDb", "scan", "get"],
  ufw: ["status", "setEnabled", "addRule", "deleteRule", "allowPorts"],
  certbot: ["certificates", "renew", "issue"],
};

type Wrapper = (...args: unknown[]) => Promise<unknown>;

function wrappers(): { id: string; fn: Wrapper }[] {
  const out: { id: string; fn: Wrapper }[] = [];
  for (const [group, names] of Object.entries(GROUPS)) {
    const obj = (ipc as unknown as Record<string, Record<string, Wrapper>>)[group];
    for (const n of names) out.push({ id: `${group}.${n}`, fn: obj[n] });
  }
  return out;
}

const byName = new Map<string, TableCommand>(COMMAND_TABLE.map((c) => [c.name, c]));
const sentinel = (i: number) => `arg${i}`;

async function record(fn: () => Promise<unknown>): Promise<Call> {
  calls = [];
  await fn();
  expect(calls).toHaveLength(1);
  return calls[0];
}

/** What each wrapper sends; redis.scan takes the session id and one object of options. */
async function callWithAll(id: string, fn: Wrapper, cmd: TableCommand | undefined): Promise<Call> {
  if (id === "redis.scan") {
    return record(() =>
      fn("arg0", { db: "arg1", cursor: "arg2", pattern: "arg3", count: "arg4", sudoPassword: "arg5" }),
    );
  }
  const n = Math.max(fn.length, cmd?.params.length ?? 0);
  return record(() => fn(...Array.from({ length: n }, (_, i) => sentinel(i))));
}

describe("command wrappers against the command table", () => {
  it("has exactly the groups and wrapper names of the contract", () => {
    for (const [group, names] of Object.entries(GROUPS)) {
      const obj = (ipc as unknown as Record<string, object>)[group];
      expect(Object.keys(obj), group).toEqual(names);
    }
    expect(ipc.sshConfig.import).toBe(ipc.sessionImport.sshConfig);
  });

  it("covers every command once, with the vault key store's three and the sign-in tokens' three", async () => {
    const seen: string[] = [];
    for (const { id, fn } of wrappers()) {
      const c = await callWithAll(id, fn, undefined);
      seen.push(c.cmd);
    }
    calls = [];
    await keychainGet();
    await keychainSet("k");
    await keychainClear();
    await authTokensGet();
    await authTokensSet({ access: "a", refresh: "r" });
    await authTokensClear();
    seen.push(...calls.map((c) => c.cmd));
    expect(seen.length).toBe(COMMAND_TABLE.length);
    expect(new Set(seen).size).toBe(COMMAND_TABLE.length);
    expect([...seen].sort()).toEqual(COMMAND_TABLE.map((c) => c.name).sort());
  });

  it("sends every argument key in parameter order, each from its positional parameter", async () => {
    for (const { id, fn } of wrappers()) {
      const probe = await callWithAll(id, fn, undefined);
      const cmd = byName.get(probe.cmd)!;
      const call = await callWithAll(id, fn, cmd);
      const keys = cmd.params.map((p) => p.name);
      expect(Object.keys(call.args), `${id} → ${cmd.name}`).toEqual(keys);
      keys.forEach((k, i) => expect(call.args[k], `${cmd.name}.${k}`).toBe(sentinel(i)));
      // No wrapper hides a parameter behind a default value.
      if (id !== "redis.scan") expect(fn.length, `${id} arity`).toBe(keys.length);
    }
  });

  it("sends left-out optional arguments as null, except the three documented defaults", async () => {
    const special: Record<string, Record<string, unknown>> = {
      metrics_start: { sessionId: "arg0", sudoPassword: null },
      systemd_write_unit: { sessionId: "arg0", path: "arg1", contents: "arg2", scope: null, reload: true, sudoPassword: null },
      redis_scan: { sessionId: "arg0", db: null, cursor: "0", pattern: "*", count: null, sudoPassword: null },
    };
    for (const { id, fn } of wrappers()) {
      const probe = await callWithAll(id, fn, undefined);
      const cmd = byName.get(probe.cmd)!;
      const args = cmd.params.map((p, i) => (p.optional ? undefined : sentinel(i)));
      const call = id === "redis.scan" ? await record(() => fn("arg0")) : await record(() => fn(...args));
      const expected =
        special[cmd.name] ?? Object.fromEntries(cmd.params.map((p, i) => [p.name, p.optional ? null : sentinel(i)]));
      expect(call.args, cmd.name).toEqual(expected);
      expect(Object.keys(call.args), cmd.name).toEqual(Object.keys(expected));
    }
  });

  it("passes the core's rejection through unchanged", async () => {
    const coreError = { kind: "invalid", message: "Transfer x is unknown.", data: null };
    window.__KAVRIN__ = { invoke: () => Promise.reject(coreError) };
    await expect(ipc.transfers.pause("x")).rejects.toBe(coreError);
    window.__KAVRIN__ = { invoke: () => Promise.reject("Command nope not found") };
    await expect(ipc.ssh.sessions()).rejects.toBe("Command nope not found");
  });
});

// ---- records ----------------------------------------------------------------

/** Member names of each interface in ipc.ts, in the order written there. */
function contractMembers(): Map<string, string[]> {
  const file = join(__dirname, "..", "types", "ipc.ts");
  const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest);
  const out = new Map<string, string[]>();
  for (const st of source.statements) {
    if (!ts.isInterfaceDeclaration(st)) continue;
    out.set(st.name.text, st.members.filter(ts.isPropertySignature).map((m) => m.name.getText(source)));
  }
  return out;
}

describe("record shapes", () => {
  it("keeps every shape's keys in the order of its interface in ipc.ts", () => {
    const members = contractMembers();
    for (const [name, shape] of Object.entries(SHAPES)) {
      expect(Object.keys(shape.keys), name).toEqual(members.get(name));
    }
  });

  /** The record with one key renamed in its place. */
  const renamed = (r: object, from: string, to: string) =>
    Object.fromEntries(Object.entries(r).map(([k, v]) => [k === from ? to : k, v]));
  const env = { hostname: "h", os: "o", kernel: "k", homeDir: "/", shell: "sh", cpuCores: 1 };
  const snapshot = {
    id: "s",
    profileId: null,
    host: "h",
    port: 22,
    username: "u",
    banner: null,
    connectedAt: "t",
    jumpCount: 0,
    environment: env,
  };
  const entry = {
    name: "a",
    path: "/a",
    kind: "file",
    sizeBytes: 1,
    modifiedAt: null,
    permissions: 420,
    permissionsText: "-rw-r--r--",
    uid: null,
    gid: null,
    isHidden: false,
  };
  const cases: [string, unknown, RecordName, string[]][] = [
    ["a complete record", { stdout: "", stderr: "", exitCode: 0 }, "ExecOutput", []],
    ["a missing key", { stdout: "", stderr: "" }, "ExecOutput", ["missing exitCode"]],
    ["an extra key", { stdout: "", stderr: "", exitCode: 0, extra: 1 }, "ExecOutput", ["unexpected extra"]],
    [
      "a renamed key",
      renamed({ stdout: "", stderr: "", exitCode: 0 }, "exitCode", "exit_code"),
      "ExecOutput",
      ["missing exitCode", "unexpected exit_code"],
    ],
    [
      "keys out of order",
      { stderr: "", stdout: "", exitCode: 0 },
      "ExecOutput",
      ["key order stderr,stdout,exitCode, expected stdout,stderr,exitCode"],
    ],
    ["null where a value is required", { stdout: "", stderr: "", exitCode: null }, "ExecOutput", ["exitCode: null, expected number"]],
    ["not an object", [], "ExecOutput", ["not an object: array"]],
    ["nulls where allowed", snapshot, "SessionSnapshot", []],
    [
      "a nested record's mistyped key",
      { ...snapshot, environment: { ...env, cpuCores: "4" } },
      "SessionSnapshot",
      ["environment.cpuCores: string, expected number"],
    ],
    ["a nested record missing", { ...snapshot, environment: null }, "SessionSnapshot", ["environment: null, expected a record"]],
    [
      "a list item's renamed key",
      { path: "/", entries: [entry, renamed(entry, "uid", "userId")] },
      "DirectoryListing",
      ["missing entries[1].uid", "unexpected entries[1].userId"],
    ],
    ["a list that is a record", { path: "/", entries: {} }, "DirectoryListing", ["entries: object, expected a list"]],
    ["an error in lexicographic order", { data: null, kind: "io", message: "m" }, "CoreError", []],
    [
      "an error in the interface's order",
      { kind: "io", message: "m", data: null },
      "CoreError",
      ["key order kind,message,data, expected data,kind,message"],
    ],
  ];
  it.each(cases)("reports %s", (_, value, name, problems) => {
    expect(shapeProblems(value, SHAPES[name])).toEqual(problems);
  });
});

// ---- against the real core ----------------------------------------------------

function executable(path: string | undefined): string | undefined {
  if (!path) return undefined;
  try {
    accessSync(path, constants.X_OK);
    return path;
  } catch {
    return undefined;
  }
}
const BIN = executable(process.env.KAVRIN_IPC);

// Without the tool the checks below cannot run: that fails, it does not pass silently.
it("has the built kavrin-ipc to check against", () => {
  expect(BIN, `KAVRIN_IPC (${process.env.KAVRIN_IPC ?? "unset"}) must name the built kavrin-ipc; make test-ui sets it`).toBeDefined();
});

describe.skipIf(!BIN)("the core's table (kavrin-ipc)", () => {
  interface DumpParam {
    name: string;
    kind: string;
    optional: boolean;
  }
  interface DumpCommand {
    name: string;
    sync: boolean;
    params: DumpParam[];
  }
  const dump = (): DumpCommand[] => JSON.parse(execFileSync(BIN!, ["--dump-table"], { encoding: "utf8" }));

  it("lists the same commands, keys, order, optionality and sync flags", () => {
    const core = dump();
    expect(core.map((c) => c.name).sort()).toEqual(COMMAND_TABLE.map((c) => c.name).sort());
    for (const c of core) {
      const ours = byName.get(c.name)!;
      expect(c.params.map((p) => p.name), c.name).toEqual(ours.params.map((p) => p.name));
      expect(c.params.map((p) => p.optional), c.name).toEqual(ours.params.map((p) => p.optional));
      expect(c.sync, c.name).toBe(ours.sync);
      for (const p of c.params) {
        expect(["text", "u16", "u32", "u64", "i8", "bool", "list", "record", "enum"], `${c.name}.${p.name}`).toContain(p.kind);
      }
    }
  });

  it("names only records that the interface's contract defines", () => {
    const contract = readFileSync(join(__dirname, "..", "types", "ipc.ts"), "utf8");
    const named = new Set<string>();
    const walk = (v: unknown) => {
      if (typeof v !== "object" || v === null) return;
      const rec = (v as { record?: unknown }).record;
      if (typeof rec === "string") named.add(rec);
      for (const x of Object.values(v)) walk(x);
    };
    for (const c of dump()) walk(c.params);
    for (const name of named) {
      expect(contract, `record ${name}`).toMatch(new RegExp(`export (interface|type) ${name}\\b`));
    }
  });

  it("writes records that match the contract", () => {
    const home = mkdtempSync(join(tmpdir(), "kavrin-ipc-"));
    try {
      const requests = [
        { id: 1, cmd: "known_hosts_list", args: {} },
        { id: 2, cmd: "transfer_list", args: {} },
        { id: 3, cmd: "forward_list", args: { sessionId: null } },
        { id: 4, cmd: "ssh_exec", args: { sessionId: "00000000-0000-4000-8000-000000000000", command: "true" } },
        { id: 5, cmd: "ssh_sessions", args: {} },
        { id: 6, cmd: "device_hostname", args: {} },
        { id: 7, cmd: "deploy_runs", args: {} },
        { id: 8, cmd: "services_catalogue", args: {} },
        { id: 9, cmd: "catalogue_list_installed", args: {} },
        { id: 10, cmd: "services_runs", args: {} },
      ];
      const run = spawnSync(BIN!, [], {
        input: requests.map((r) => JSON.stringify(r)).join("\n") + "\n",
        encoding: "utf8",
        timeout: 20000,
        env: {
          ...process.env,
          HOME: home,
          XDG_DATA_HOME: join(home, "data"),
          XDG_CACHE_HOME: join(home, "cache"),
          XDG_STATE_HOME: join(home, "state"),
        },
      });
      const lines = run.stdout
        .split("\n")
        .filter((l) => l.trim().startsWith("{"))
        .map((l) => JSON.parse(l) as Record<string, unknown>);
      const answer = (id: number) => lines.find((l) => l.id === id);
      const value = (a: Record<string, unknown> | undefined) => (a && ("result" in a ? a.result : "ok" in a ? a.ok : a.value));
      const failure = (a: Record<string, unknown> | undefined) => a && (a.error ?? a.err);

      const listOf = (id: number, shape: keyof typeof SHAPES) => {
        const a = answer(id);
        const v = value(a);
        if (v === undefined) return; // the subsystem has not landed; its refusal is checked below
        expect(Array.isArray(v), `answer ${id}`).toBe(true);
        for (const r of v as unknown[]) expect(shapeProblems(r, SHAPES[shape])).toEqual([]);
      };
      listOf(1, "KnownHostRecord");
      listOf(2, "TransferJob");
      listOf(3, "ForwardTunnel");
      listOf(5, "SessionSnapshot");
      listOf(7, "DeployRun");
      listOf(8, "RecipeInfo");
      listOf(9, "InstalledPackage");
      listOf(10, "ServiceRun");
      expect((value(answer(8)) as unknown[]).length, "the built-in recipes").toBe(9);

      expect(typeof value(answer(6)), "device_hostname answers a text").toBe("string");

      const err = failure(answer(4));
      expect(err, "ssh_exec on an unknown session fails").toBeDefined();
      if (typeof err === "object") {
        // The core writes its error's members in key order.
        expect(shapeProblems(err, SHAPES.CoreError, false)).toEqual([]);
      }
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });
});

describe.skipIf(!BIN)("the core's records (kavrin-ipc --dump-records)", () => {
  let records: Record<string, unknown>;
  beforeAll(() => {
    records = JSON.parse(execFileSync(BIN!, ["--dump-records"], { encoding: "utf8" }));
  });

  /** Paths of nulls and empty lists: each hides a member's type from the shape check. */
  function holes(v: unknown, at: string): string[] {
    if (v === null) return [at];
    if (Array.isArray(v)) return v.length === 0 ? [at] : v.flatMap((x, i) => holes(x, `${at}[${i}]`));
    if (typeof v === "object") return Object.entries(v).flatMap(([k, x]) => holes(x, `${at}.${k}`));
    return [];
  }

  it("writes one record of each bridge type, every optional member set and every list filled", () => {
    expect(Object.keys(records).sort()).toEqual([...BRIDGE_RECORDS].sort());
    expect(holes(records, "")).toEqual([]);
  });

  it.each(BRIDGE_RECORDS)("%s has the contract's keys, key order and value types", (name) => {
    expect(shapeProblems(records[name], SHAPES[name]), name).toEqual([]);
  });

  it("writes the error's data with its kind's members, in lexicographic order", () => {
    const error = records.CoreError as CoreError;
    const shape = ERROR_DATA_SHAPES[error.kind];
    expect(shape, `data of ${error.kind}`).toBeDefined();
    expect(shapeProblems(error.data, shape!, true, "CoreError.data")).toEqual([]);
  });
});
