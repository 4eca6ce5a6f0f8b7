// The tools the model may call. Each reads its JSON arguments, works through the same core commands
// and stores as the user's own actions, asks first (confirm.ts) before a change, and answers one text
// for the model with a preview for the chat. A tool never throws: every failure becomes "Error: …".

import { deploy as deployIpc, docker, forward, git, local, nginx, processes, services as servicesIpc, sftp, ssh, systemd, transfers, certbot, terminal as terminalIpc } from "@/lib/ipc";
import { openFileDialog } from "@/lib/shell";
import { askChoice, askPrompt } from "@/stores/prompts";
import { useMetricsStore } from "@/stores/metrics";
import { useSessionsStore, type SessionView } from "@/stores/sessions";
import { commandsTypedInSession } from "@/features/terminal/history";
import { selection, terminalTail } from "@/features/terminal/registry";
import { useSessionFilesStore } from "@/features/files/sessionFiles";
import { toTextRead } from "@/features/files/source";
import { liveServers } from "@/features/inventory/store";
import { connectToServer } from "@/features/connection/connect";
import { ensureSudoPasswordForSession } from "@/features/services/sudoPassword";
import { deployTargetsFor, effectiveLocalPath, getDeployTarget, requestForThisDevice, saveDeployTarget, type DeployTarget } from "@/features/deploy/model";
import { useInventoryStore } from "@/stores/inventory";
import type { DockerAction, ForwardKind, ProcessSignal, ProcessSort, SystemdAction, SystemdScope } from "@/types/ipc";
import { syncAgentContext, type AgentContext } from "./context";
import { CANCELLED, confirmAgentAction, DECLINED } from "./confirm";
import { applyLineSlice, applySearchReplace } from "./diff";
import { commandNeedsConfirm } from "./gate";
import { buildToolPreview } from "./preview";
import type { StoredPreview } from "./types";

export const LIST_CAP = 60;
export const TOOL_PACKS = ["files", "docker", "nginx", "systemd", "git", "deploy", "process", "network"] as const;
export type ToolPack = (typeof TOOL_PACKS)[number];

export interface ToolRunResult {
  output: string;
  preview: StoredPreview;
}

/** What a tool hands the preview builder beyond its output. */
interface Rich {
  output: string;
  previous?: string;
  path?: string;
  stdout?: string;
  stderr?: string;
  exitCode?: number | null;
}

type ToolContext = AgentContext;

class ToolError extends Error {}
const fail = (message: string): never => {
  throw new ToolError(message);
};

// ---- arguments ------------------------------------------------------------------------------------

class Args {
  constructor(readonly raw: Record<string, unknown>) {}
  str(k: string, fallback = ""): string {
    const v = this.raw[k];
    return typeof v === "string" ? v : fallback;
  }
  /** A text with a default for empty. */
  text(k: string, fallback: string): string {
    return this.str(k) || fallback;
  }
  list(k: string): string[] {
    const v = this.raw[k];
    if (Array.isArray(v)) return v.filter((x): x is string => typeof x === "string");
    if (typeof v === "string") return v.split(/\s+/).filter(Boolean);
    return [];
  }
  bool(k: string, fallback = false): boolean {
    const v = this.raw[k];
    return typeof v === "boolean" ? v : fallback;
  }
  num(k: string, fallback: number): number {
    const v = this.raw[k];
    if (typeof v === "number" && Number.isFinite(v)) return v;
    if (typeof v === "string" && v.trim() !== "" && Number.isFinite(Number(v))) return Number(v);
    return fallback;
  }
}

const compact = (v: unknown) => JSON.stringify(v ?? null);
const capped = <T>(items: T[]) => (items.length > LIST_CAP ? { items: items.slice(0, LIST_CAP), truncated: true, total: items.length } : items);
const nullIfEmpty = (s: string) => (s.trim() ? s : null);

// ---- sessions and paths ---------------------------------------------------------------------------

function requireSession(ctx: ToolContext): string {
  syncAgentContext(ctx);
  const id = ctx.sessionId;
  const e = id ? useSessionsStore.getState().sessions[id] : undefined;
  if (!id || !e) return fail("Connect to a server first.");
  if (e.connectionState !== "live") fail(`Session is ${e.connectionState}. Wait until the connection is live.`);
  return id;
}

const sudo = (sessionId: string) => ensureSudoPasswordForSession(sessionId);
const readRemote = async (sessionId: string, path: string) => toTextRead(await sftp.readFile(sessionId, path)).text;

function normalisePath(p: string): string {
  const abs = p.startsWith("/");
  const out: string[] = [];
  for (const seg of p.split("/")) {
    if (seg === "" || seg === ".") continue;
    if (seg === "..") out.pop();
    else out.push(seg);
  }
  return (abs ? "/" : "") + out.join("/");
}

/** Whether a local path lies inside what the user attached (or picked) this turn. */
export function insideAttached(path: string, ctx: ToolContext): boolean {
  if (!path.startsWith("/")) return false;
  const p = normalisePath(path);
  return (ctx.attachments ?? []).some((a) => {
    if (a.where !== "local") return false;
    const root = normalisePath(a.path);
    return p === root || (a.kind === "folder" && p.startsWith(root === "/" ? "/" : `${root}/`));
  });
}

const attach = (ctx: ToolContext, paths: string[], kind: "file" | "folder") => {
  ctx.attachments = [...(ctx.attachments ?? []), ...paths.map((path) => ({ path, kind, where: "local" as const }))];
};

/** Reading this computer outside what was handed over asks each time: such a file may hold keys. */
async function guardLocalRead(path: string, ctx: ToolContext, what: string): Promise<boolean> {
  if (insideAttached(path, ctx)) return true;
  return confirmAgentAction(ctx.sessionId, "mutate", { title: `${what} on this computer?`, description: `${path}\n\nThis is outside the paths attached to the chat; its contents go to Kavrin AI.`, everyTime: true });
}

// ---- the tools ------------------------------------------------------------------------------------

type Tool = (a: Args, ctx: ToolContext) => Promise<string | Rich>;

function windowed(text: string, a: Args, fallback: string): string {
  return applyLineSlice(text, a.str("slice"), fallback);
}

async function listing(load: Promise<{ entries: { name: string; kind: string; path: string; sizeBytes: number }[] }>): Promise<string> {
  const l = await load;
  return compact(capped(l.entries.map((e) => ({ name: e.name, kind: e.kind, path: e.path, sizeBytes: e.sizeBytes }))));
}

async function nginxPath(sessionId: string, a: Args): Promise<string> {
  const given = a.str("path").trim();
  if (given) return given;
  const name = a.str("name").trim();
  if (!name) return fail("Pass a site name or a config path.");
  const site = (await nginx.sites(sessionId)).find((s) => s.name === name);
  return site ? site.availablePath : fail(`No Nginx site named “${name}”.`);
}

function oneOf<T extends string>(value: string, allowed: readonly T[], message: string): T {
  return (allowed as readonly string[]).includes(value) ? (value as T) : fail(message);
}

const VIEWS: SessionView[] = ["terminal", "services", "monitor"];

function metricsNow(sessionId: string): Record<string, unknown> | null {
  const s = useMetricsStore.getState().latest[sessionId];
  if (!s) return null;
  return {
    cpuPercent: s.cpu.usagePercent,
    load: s.cpu.loadAverage,
    memoryUsedBytes: s.memory.usedBytes,
    memoryTotalBytes: s.memory.totalBytes,
    disks: s.disks.map((d) => ({ mount: d.mountPoint, usedBytes: d.usedBytes, totalBytes: d.totalBytes })),
    network: { rxBytesPerSecond: s.network.rxBytesPerSecond, txBytesPerSecond: s.network.txBytesPerSecond },
    docker: s.docker,
    processCount: s.processCount,
    uptimeSeconds: s.uptimeSeconds,
  };
}
const NO_SAMPLE = "No metrics sample yet. Open Monitor or wait a few seconds.";

const INSPECT_SECTIONS = ["services", "docker", "nginx", "failedUnits", "metrics"] as const;

async function serverInspect(a: Args, ctx: ToolContext): Promise<string> {
  const id = requireSession(ctx);
  const e = useSessionsStore.getState().sessions[id]!;
  const env = e.snapshot.environment;
  const files = useSessionFilesStore.getState().bySession[id];
  const asked = a.list("sections").filter((s): s is (typeof INSPECT_SECTIONS)[number] => (INSPECT_SECTIONS as readonly string[]).includes(s));
  const out: Record<string, unknown> = {
    label: e.label,
    host: `${e.snapshot.username}@${e.snapshot.host}`,
    hostname: env?.hostname ?? null,
    os: env?.os ?? null,
    kernel: env?.kernel ?? null,
    shell: env?.shell ?? null,
    home: env?.homeDir ?? null,
    cpuCores: env?.cpuCores ?? null,
    connection: e.connectionState,
    remotePath: files?.currentPath || env?.homeDir || null,
    localPath: files?.localPath || null,
    editorPath: files?.editorPath ?? null,
    recentCommands: commandsTypedInSession(id).slice(-12),
  };
  const m = metricsNow(id);
  if (asked.length === 0) {
    out.next = `Overview only. Pass sections=${JSON.stringify(["docker", "nginx", "failedUnits", "services", "metrics"])} or call docker_ps / nginx_sites / systemd_list / metrics_now.`;
    if (m) out.metrics = { cpuPercent: m.cpuPercent, memoryUsedBytes: m.memoryUsedBytes, memoryTotalBytes: m.memoryTotalBytes, docker: m.docker };
    return compact(out);
  }
  if (asked.includes("metrics")) out.metrics = m ? { cpuPercent: m.cpuPercent, memoryUsedBytes: m.memoryUsedBytes, memoryTotalBytes: m.memoryTotalBytes, docker: m.docker } : NO_SAMPLE;
  const pw = await sudo(id);
  const section = async (name: string, load: () => Promise<unknown>) => {
    if (!asked.includes(name as never)) return;
    try {
      out[name] = await load();
    } catch (err) {
      out[name] = { error: messageOf(err) };
    }
  };
  await section("services", async () => (await servicesIpc.probe(id)).map((p) => ({ id: p.recipeId, state: p.state })));
  await section("docker", async () => (await docker.ps(id, pw)).slice(0, 30).map((c) => ({ name: c.name, image: c.image, state: c.state, status: c.status })));
  await section("nginx", async () => (await nginx.sites(id)).slice(0, 40));
  await section("failedUnits", async () =>
    (await systemd.list(id, null, "system", pw))
      .filter((u) => u.activeState === "failed")
      .slice(0, 20)
      .map((u) => ({ name: u.name, sub: u.subState })),
  );
  return compact(out);
}

async function connectByQuery(a: Args, ctx: ToolContext): Promise<string> {
  const query = a.str("query").trim().toLowerCase();
  const servers = liveServers();
  const eq = (s: string) => s.toLowerCase() === query;
  let matches = servers.filter((s) => eq(s.label) || eq(s.host) || eq(`${s.username}@${s.host}`));
  if (matches.length === 0) matches = servers.filter((s) => s.label.toLowerCase().includes(query) || s.host.toLowerCase().includes(query));
  if (matches.length === 0 || !query) return fail(`No inventory server matches “${a.str("query").trim()}”.`);
  if (matches.length > 1) {
    return `Several servers match “${a.str("query").trim()}”: ${matches.map((s) => `${s.label} (${s.username}@${s.host})`).join("; ")}. Ask which one.`;
  }
  const server = matches[0]!;
  // Connecting reaches a new machine with the user's credentials: it asks every time.
  if (!(await confirmAgentAction(ctx.sessionId, "mutate", { title: "Connect to a server?", description: `${server.label} (${server.username}@${server.host})`, everyTime: true }))) return DECLINED;
  const id = await connectToServer(server);
  if (!id) return "Connect did not start.";
  ctx.sessionId = id;
  ctx.profileId = server.id;
  return `Connected to ${server.label} (${id})`;
}

const messageOf = (e: unknown): string =>
  e instanceof Error ? e.message : typeof e === "object" && e && "message" in e ? String((e as { message: unknown }).message) : String(e);

async function ask(title: string, kind: "exec" | "write" | "mutate", ctx: ToolContext, description: string, destructive = false, everyTime = false) {
  return confirmAgentAction(ctx.sessionId, kind, { title, description, destructive, everyTime });
}

const TOOLS: Record<string, Tool> = {
  // ---- core
  ask_user: async (a) => {
    const question = a.text("question", "A question");
    const options = a.list("options");
    const suggestion = a.str("suggestion");
    const answer =
      options.length > 0 || suggestion
        ? await askChoice({ title: "Kavrin AI", question, options, suggestion: suggestion || undefined, confirmLabel: "Send" })
        : await askPrompt({ title: "Kavrin AI", description: question, label: a.text("label", "Answer"), confirmLabel: "Send" });
    return answer === undefined ? CANCELLED : answer;
  },
  enable_tools: async (a) => {
    const asked = [...a.list("packs"), ...(a.str("pack") ? [a.str("pack")] : [])];
    const known = TOOL_PACKS.filter((p) => asked.includes(p));
    if (known.length === 0) return `Unknown pack. Use one of: ${TOOL_PACKS.join(", ")}`;
    return `Loaded ${known.map((p) => `${p}: ${PACK_TOOLS[p].join(", ")}`).join("; ")}`;
  },
  list_remote_files: async (a, ctx) => listing(sftp.list(requireSession(ctx), a.str("path"))),
  read_remote_file: async (a, ctx) => windowed(await readRemote(requireSession(ctx), a.str("path")), a, ":200"),
  write_remote_file: async (a, ctx) => {
    const id = requireSession(ctx);
    const path = a.str("path");
    const previous = await readRemote(id, path).catch(() => undefined);
    if (!(await ask("Write remote file?", "write", ctx, path))) return { output: DECLINED, previous, path };
    await sftp.writeFile(id, path, a.str("contents"));
    return { output: `Wrote ${path}`, previous, path };
  },
  edit_remote_file: async (a, ctx) => {
    const id = requireSession(ctx);
    const path = a.str("path");
    const previous = await readRemote(id, path);
    let next: { next: string; count: number };
    try {
      next = applySearchReplace(previous, a.str("oldString"), a.str("newString"), a.bool("replaceAll"));
    } catch (e) {
      return { output: `Error: ${messageOf(e)}`, previous, path };
    }
    if (next.count === 0) return { output: "Error: oldString was not found in the file.", previous, path };
    if (!(await ask("Edit remote file?", "write", ctx, `${path} (${next.count} replacement(s))`))) return { output: DECLINED, previous, path };
    await sftp.writeFile(id, path, next.next);
    return { output: `Edited ${path} (${next.count} replacement(s)).`, previous, path };
  },
  remote_exec: async (a, ctx) => {
    const id = requireSession(ctx);
    const command = a.str("command");
    if (!command.trim()) return fail("command is required.");
    const gate = commandNeedsConfirm(command);
    if (gate.confirm && !(await ask("Run on the server?", "exec", ctx, command, gate.destructive))) return DECLINED;
    const r = await ssh.exec(id, command);
    const stdout = applyLineSlice(r.stdout, a.str("slice"), "-200:");
    const stderr = applyLineSlice(r.stderr, a.str("slice"), "-200:");
    return { output: `exit ${r.exitCode}\n${stdout.trim()}\n${stderr.trim()}`.trim(), stdout, stderr, exitCode: r.exitCode };
  },
  list_servers: async () => {
    const sessions = Object.values(useSessionsStore.getState().sessions);
    return compact(
      liveServers().map((s) => ({
        id: s.id,
        label: s.label,
        host: s.host,
        port: s.port,
        username: s.username,
        connected: sessions.find((e) => e.snapshot.profileId === s.id)?.connectionState ?? null,
      })),
    );
  },
  server_inspect: serverInspect,
  metrics_now: async (_a, ctx) => {
    const m = metricsNow(requireSession(ctx));
    return m ? compact(m) : NO_SAMPLE;
  },
  terminal_tail: async (a, ctx) => {
    const id = requireSession(ctx);
    const t = useSessionsStore.getState().sessions[id]?.activeTerminalId;
    if (!t) return "No terminal is open in this session.";
    const text = selection(t) || terminalTail(t, a.num("lines", 80));
    if (!text.trim()) return "Terminal is empty.";
    return windowed(text, a, "-200:");
  },
  terminal_history: async (_a, ctx) => {
    const h = await terminalIpc.history(requireSession(ctx));
    return compact({ source: h.source, commands: h.commands.slice(-40) });
  },
  app_set_view: async (a, ctx) => {
    const id = requireSession(ctx);
    const view = oneOf(a.str("view"), VIEWS, "view must be terminal, services, or monitor.");
    useSessionsStore.getState().setView(id, view);
    return `Switched to ${view}`;
  },
  app_connect_server: connectByQuery,

  // ---- files
  pick_local_folder: async (_a, ctx) => {
    const picked = await openFileDialog({ title: "Choose a folder", directory: true });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path) return CANCELLED;
    attach(ctx, [path], "folder");
    return path;
  },
  pick_local_files: async (_a, ctx) => {
    const picked = await openFileDialog({ title: "Choose files", multiple: true });
    const paths = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
    if (paths.length === 0) return CANCELLED;
    attach(ctx, paths, "file");
    return compact(paths);
  },
  list_local_files: async (a, ctx) => {
    const path = a.str("path");
    if (!(await guardLocalRead(path, ctx, "List a folder"))) return DECLINED;
    return listing(local.list(path));
  },
  local_read_text: async (a, ctx) => {
    const path = a.str("path");
    if (!(await guardLocalRead(path, ctx, "Read a file"))) return DECLINED;
    return { output: windowed((await local.readText(path)).text, a, ":200"), path };
  },
  remote_mkdir: async (a, ctx) => {
    const id = requireSession(ctx);
    const path = a.str("path");
    if (!(await ask("Create a folder on the server?", "mutate", ctx, path))) return DECLINED;
    await sftp.createDirectory(id, path);
    return `Created ${path}`;
  },
  remote_remove: async (a, ctx) => {
    const id = requireSession(ctx);
    const path = a.str("path");
    if (!(await ask("Delete on the server?", "write", ctx, path, true))) return DECLINED;
    await sftp.remove(id, path, a.bool("recursive"));
    return `Removed ${path}`;
  },
  upload_paths: async (a, ctx) => {
    const id = requireSession(ctx);
    const paths = a.list("localPaths");
    const dir = a.str("remoteDir");
    const outside = paths.some((p) => !insideAttached(p, ctx));
    if (!(await ask("Upload to the server?", "mutate", ctx, `${paths.length} item(s) → ${dir}`, false, outside))) return DECLINED;
    return `Started ${(await transfers.upload(id, paths, dir)).length} upload job(s).`;
  },
  download_paths: async (a, ctx) => {
    const id = requireSession(ctx);
    const paths = a.list("remotePaths");
    const dir = a.str("localDir");
    const outside = !insideAttached(dir, ctx);
    if (!(await ask("Download from the server?", "mutate", ctx, `${paths.length} item(s) → ${dir}`, false, outside))) return DECLINED;
    return `Started ${(await transfers.download(id, paths, dir)).length} download job(s).`;
  },

  // ---- docker
  docker_ps: async (_a, ctx) => {
    const id = requireSession(ctx);
    return compact(await docker.ps(id, await sudo(id)));
  },
  docker_logs: async (a, ctx) => {
    const id = requireSession(ctx);
    return windowed(await docker.logs(id, a.str("containerId"), a.num("tail", 120), await sudo(id)), a, "-200:");
  },
  docker_action: async (a, ctx) => {
    const id = requireSession(ctx);
    const action = oneOf<DockerAction>(a.str("action"), ["start", "stop", "restart", "remove"], "action must be start, stop, restart or remove.");
    const container = a.str("containerId");
    if (!(await ask(`${action} container?`, "mutate", ctx, container, action === "stop" || action === "remove"))) return DECLINED;
    await docker.action(id, container, action, await sudo(id));
    return `${action} ${container}`;
  },
  docker_compose: async (a, ctx) => {
    const id = requireSession(ctx);
    const action = oneOf(a.str("action"), ["up", "down"] as const, "action must be up or down.");
    const dir = a.str("directory");
    if (!(await ask(`docker compose ${action}?`, "mutate", ctx, dir, action === "down"))) return DECLINED;
    const pw = await sudo(id);
    return action === "up" ? docker.composeUp(id, dir, pw) : docker.composeDown(id, dir, pw);
  },

  // ---- nginx
  nginx_sites: async (_a, ctx) => compact(await nginx.sites(requireSession(ctx))),
  nginx_create: async (a, ctx) => {
    const id = requireSession(ctx);
    const serverName = a.str("serverName");
    if (!(await ask("Create Nginx site?", "mutate", ctx, serverName || a.str("name")))) return DECLINED;
    const site = await nginx.createSite(
      id,
      {
        name: a.str("name"),
        serverName,
        proxyPass: nullIfEmpty(a.str("proxyPass")),
        root: nullIfEmpty(a.str("root")),
        enable: true,
        issueTls: a.bool("issueTls"),
        tlsEmail: nullIfEmpty(a.str("tlsEmail")),
        advancedConfig: nullIfEmpty(a.str("advancedConfig")),
      },
      await sudo(id),
    );
    return compact(site);
  },
  nginx_set_enabled: async (a, ctx) => {
    const id = requireSession(ctx);
    const name = a.str("name");
    const enabled = a.bool("enabled");
    if (!(await ask(enabled ? "Enable Nginx site?" : "Disable Nginx site?", "mutate", ctx, name, !enabled))) return DECLINED;
    await nginx.setEnabled(id, name, enabled, await sudo(id));
    return `${enabled ? "Enabled" : "Disabled"} ${name}`;
  },
  nginx_read: async (a, ctx) => {
    const id = requireSession(ctx);
    const path = await nginxPath(id, a);
    return { output: windowed(toTextRead(await nginx.readFile(id, path, await sudo(id))).text, a, ":200"), path };
  },
  nginx_write: async (a, ctx) => {
    const id = requireSession(ctx);
    const path = await nginxPath(id, a);
    const pw = await sudo(id);
    const previous = await nginx.readFile(id, path, pw).then((v) => toTextRead(v).text, () => undefined);
    if (!(await ask("Write Nginx config?", "write", ctx, path))) return { output: DECLINED, previous, path };
    await nginx.writeFile(id, path, a.str("contents"), pw);
    return { output: `Wrote ${path}`, previous, path };
  },
  nginx_remove: async (a, ctx) => {
    const id = requireSession(ctx);
    const name = a.str("name");
    if (!(await ask("Delete Nginx site?", "mutate", ctx, name, true))) return DECLINED;
    await nginx.removeSite(id, name, await sudo(id));
    return `Removed ${name}`;
  },
  nginx_reload: async (_a, ctx) => {
    const id = requireSession(ctx);
    if (!(await ask("Reload Nginx?", "mutate", ctx, "nginx -t && nginx -s reload"))) return DECLINED;
    const pw = await sudo(id);
    const test = await nginx.test(id, pw);
    await nginx.reload(id, pw);
    return `Reloaded.\n${test}`.trim();
  },
  certbot_issue: async (a, ctx) => {
    const id = requireSession(ctx);
    const domains = a.list("domains");
    if (!(await ask("Issue HTTPS certificate?", "mutate", ctx, domains.join(", ")))) return DECLINED;
    return certbot.issue(id, domains, a.str("email"), await sudo(id));
  },

  // ---- systemd
  systemd_list: async (a, ctx) => {
    const id = requireSession(ctx);
    const scope = a.str("scope");
    const units = await systemd.list(id, nullIfEmpty(a.str("filter")), (nullIfEmpty(scope) as SystemdScope | null) ?? null, await sudo(id));
    return compact(units.slice(0, 80).map((u) => ({ name: u.name, active: u.activeState, sub: u.subState, enabled: u.unitFileState, description: u.description })));
  },
  systemd_action: async (a, ctx) => {
    const id = requireSession(ctx);
    const action = oneOf<SystemdAction>(a.str("action"), ["start", "stop", "restart", "enable", "disable"], "action must be start, stop, restart, enable or disable.");
    const unit = a.str("unit");
    if (!(await ask(`${action} ${unit}?`, "mutate", ctx, "systemd", action === "stop" || action === "disable"))) return DECLINED;
    await systemd.action(id, unit, action, scopeOf(a), await sudo(id));
    return `${action} ${unit}`;
  },
  systemd_journal: async (a, ctx) => {
    const id = requireSession(ctx);
    return windowed(await systemd.journal(id, a.str("unit"), a.num("lines", 80), scopeOf(a), await sudo(id)), a, "-200:");
  },

  // ---- git
  git_inspect: async (a, ctx) => compact(await git.inspect(requireSession(ctx), a.str("path"))),
  git_pull: async (a, ctx) => {
    const id = requireSession(ctx);
    const path = a.str("path");
    if (!(await ask("git pull?", "mutate", ctx, path))) return DECLINED;
    return compact(await git.pull(id, path));
  },
  git_clone: async (a, ctx) => {
    const id = requireSession(ctx);
    const repoUrl = a.str("repoUrl");
    const destination = a.str("destination");
    if (!(await ask("Clone repository?", "mutate", ctx, `${repoUrl} → ${destination}`))) return DECLINED;
    const branch = a.str("branch");
    return compact(await git.clone(id, { repoUrl, destination, ...(branch ? { branch } : {}) }));
  },

  // ---- deploy
  list_recipes: async () => compact((await servicesIpc.catalogue()).map((r) => ({ id: r.id, name: r.name, summary: r.summary, category: r.category }))),
  list_deploy_targets: async (_a, ctx) => {
    syncAgentContext(ctx);
    const all = ctx.profileId ? deployTargetsFor(ctx.profileId) : (Object.values(useInventoryStore.getState().deployTargets) as DeployTarget[]).filter((t) => t.deletedAt == null);
    return compact(all.map((t) => ({ id: t.id, name: t.name, localPath: effectiveLocalPath(t), remotePath: t.remotePath })));
  },
  install_recipe: async (a, ctx) => {
    const id = requireSession(ctx);
    const recipe = a.str("recipeId");
    if (!(await ask(`Install ${recipe}?`, "mutate", ctx, "Runs the Kavrin recipe on the connected server."))) return DECLINED;
    return `Install started (${(await servicesIpc.install(id, recipe, await sudo(id))).id}).`;
  },
  create_deploy_target: async (a, ctx) => {
    syncAgentContext(ctx);
    const e = ctx.sessionId ? useSessionsStore.getState().sessions[ctx.sessionId] : undefined;
    if (!ctx.profileId || !e || e.snapshot.profileId === "local") return fail("A remote server session is required to save a deploy target.");
    const name = a.text("name", "AI deploy");
    const remotePath = a.str("remotePath");
    if (!(await ask("Save a deploy target?", "mutate", ctx, `${name}: ${a.str("localPath")} → ${remotePath}`))) return DECLINED;
    const t = saveDeployTarget({ server: ctx.profileId, name, localPath: a.str("localPath"), remotePath, useReleases: a.bool("useReleases", true) });
    return compact({ id: t.id, name: t.name, remotePath: t.remotePath });
  },
  deploy_start: async (a, ctx) => {
    const id = requireSession(ctx);
    const t = getDeployTarget(a.str("targetId"));
    if (!t || t.deletedAt != null) return fail("Deploy target not found.");
    if (!(await ask("Start deploy?", "mutate", ctx, `${t.name}: ${effectiveLocalPath(t)} → ${t.remotePath}`, false, true))) return DECLINED;
    const request = await requestForThisDevice(t, { sudoPassword: await sudo(id) });
    if (!request) return CANCELLED;
    return `Deploy started (${(await deployIpc.start(id, request)).id}).`;
  },
  create_systemd_unit: async (a, ctx) => {
    const id = requireSession(ctx);
    const name = a.str("name");
    if (!(await ask("Create systemd unit?", "mutate", ctx, name, false, true))) return DECLINED;
    return `Created ${await systemd.createUnit(
      id,
      {
        name,
        description: a.text("description", name),
        workingDirectory: nullIfEmpty(a.str("workingDirectory")),
        execStart: a.str("execStart"),
        user: nullIfEmpty(a.str("user")),
        enable: true,
        start: true,
      },
      await sudo(id),
    )}`;
  },

  // ---- process
  process_list: async (a, ctx) => {
    const id = requireSession(ctx);
    const sort = a.text("sort", "cpu");
    return compact(await processes.list(id, a.num("limit", 20), (["cpu", "mem", "pid"].includes(sort) ? sort : "cpu") as ProcessSort));
  },
  process_signal: async (a, ctx) => {
    const id = requireSession(ctx);
    const signal = oneOf<ProcessSignal>(a.text("signal", "term"), ["term", "kill", "hup"], "signal must be term, kill or hup.");
    const pid = a.num("pid", 0);
    if (pid < 1) return fail("pid is required.");
    if (!(await ask(`Send SIG${signal.toUpperCase()} to PID ${pid}?`, "mutate", ctx, "This affects a live process on the server.", true))) return DECLINED;
    await processes.signal(id, pid, signal, await sudo(id));
    return `Sent ${signal} to ${pid}`;
  },

  // ---- network
  open_port_forward: async (a, ctx) => {
    const id = requireSession(ctx);
    const kind = oneOf<ForwardKind>(a.text("kind", "local"), ["local", "remote", "dynamic"], "kind must be local, remote or dynamic.");
    const bindPort = a.num("bindPort", 0);
    const host = a.str("targetHost");
    const port = a.num("targetPort", 0);
    // A remote forward opens a port on the server into this computer's network: it asks every time.
    if (!(await ask("Open port forward?", "mutate", ctx, `${kind} :${bindPort}${host ? ` → ${host}:${port}` : ""}`, false, kind === "remote"))) return DECLINED;
    return compact(await forward.open(id, { kind, bindPort, targetHost: host || null, targetPort: port || null }));
  },
  list_forwards: async (_a, ctx) => compact(await forward.list(requireSession(ctx))),
};

function scopeOf(a: Args): SystemdScope | null {
  const s = a.str("scope");
  return s === "system" || s === "user" || s === "all" ? s : null;
}

export const PACK_TOOLS: Record<ToolPack | "core", string[]> = {
  core: ["ask_user", "enable_tools", "list_remote_files", "read_remote_file", "write_remote_file", "edit_remote_file", "remote_exec", "list_servers", "server_inspect", "metrics_now", "terminal_tail", "terminal_history", "app_set_view", "app_connect_server"],
  files: ["pick_local_folder", "pick_local_files", "list_local_files", "local_read_text", "remote_mkdir", "remote_remove", "upload_paths", "download_paths"],
  docker: ["docker_ps", "docker_logs", "docker_action", "docker_compose"],
  nginx: ["nginx_sites", "nginx_create", "nginx_set_enabled", "nginx_read", "nginx_write", "nginx_remove", "nginx_reload", "certbot_issue"],
  systemd: ["systemd_list", "systemd_action", "systemd_journal"],
  git: ["git_inspect", "git_pull", "git_clone"],
  deploy: ["list_recipes", "list_deploy_targets", "install_recipe", "create_deploy_target", "deploy_start", "create_systemd_unit"],
  process: ["process_list", "process_signal"],
  network: ["open_port_forward", "list_forwards"],
};

function parseArgs(text: string): Record<string, unknown> {
  if (!text.trim()) return {};
  const v: unknown = JSON.parse(text);
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

/** Runs one tool call; never fails. */
export async function executeTool(name: string, argumentsText: string, context: ToolContext): Promise<ToolRunResult> {
  let args: Record<string, unknown> = {};
  let rich: Rich;
  try {
    args = parseArgs(argumentsText);
    const tool = Object.hasOwn(TOOLS, name) ? TOOLS[name] : undefined;
    if (!tool) rich = { output: `Unknown tool: ${name}` };
    else {
      const r = await tool(new Args(args), context);
      rich = typeof r === "string" ? { output: r } : r;
    }
  } catch (e) {
    rich = { output: `Error: ${messageOf(e)}` };
  }
  const { output, ...extra } = rich;
  const preview = buildToolPreview({ name, args, output, ...extra }) as StoredPreview;
  return { output, preview };
}
