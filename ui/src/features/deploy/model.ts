// Deploy targets as the inventory keeps them, the helpers that read their older and newer fields,
// the request a target becomes, and the portable deploy configuration file.

import { isLive, newRecord, nowIso, putRecords, useInventoryStore } from "@/features/inventory/store";
import { local } from "@/lib/ipc";
import { openFileDialog } from "@/lib/shell";
import type { InventoryData, SyncedRecord } from "@/stores/inventory";
import { askConfirm } from "@/stores/prompts";
import type { DeployRequest } from "@/types/ipc";
import { useDeployLocalPathsStore } from "./persisted";

export type HookPhase = "pre" | "post";
export type BindingScope = "system" | "user";

export interface DeployHook {
  command: string;
  phase: HookPhase;
  once: boolean;
}

export interface SystemdBinding {
  unit: string;
  scope: BindingScope;
  restart: boolean;
}

export interface DeployTarget extends SyncedRecord {
  server: string;
  name: string;
  localPath: string;
  remotePath: string;
  excludes: string[];
  hooks: DeployHook[];
  postCommand: string;
  setupCommands: string[];
  setupOnce: boolean;
  setupCompletedAt: string | null;
  systemdUnits: SystemdBinding[];
  systemdUnit: string;
  systemdScope: BindingScope;
  restartAfterDeploy: boolean;
  useReleases: boolean;
  keepReleases: number;
  deleteRemoved: boolean;
  lastDeployedAt: string | null;
  sortOrder: number;
}

export const DEFAULT_EXCLUDES: readonly string[] = [
  ".git",
  "node_modules",
  ".DS_Store",
  "._*",
  "__MACOSX",
  ".venv",
  "venv",
  "virtualenv",
  ".virtualenv",
  "__pycache__",
  ".mypy_cache",
  ".pytest_cache",
  "*.pyc",
  "dist",
  "site-packages",
];

export const MAX_UNIT_BINDINGS = 20;
export const DEFAULT_KEEP_RELEASES = 5;

export function deployTargetDefaults(): Omit<DeployTarget, keyof SyncedRecord> {
  return {
    server: "",
    name: "New deploy",
    localPath: "",
    remotePath: "",
    excludes: [...DEFAULT_EXCLUDES],
    hooks: [],
    postCommand: "",
    setupCommands: [],
    setupOnce: true,
    setupCompletedAt: null,
    systemdUnits: [],
    systemdUnit: "",
    systemdScope: "system",
    restartAfterDeploy: false,
    useReleases: false,
    keepReleases: DEFAULT_KEEP_RELEASES,
    deleteRemoved: false,
    lastDeployedAt: null,
    sortOrder: 0,
  };
}

const str = (v: unknown): string => (typeof v === "string" ? v : "");
export const clampKeep = (n: number): number => Math.min(50, Math.max(1, n));

// ---- excludes and commands ----------------------------------------------------

/** The target's patterns, then the defaults; trimmed, empty ones and repeats dropped. */
export function mergeExcludes(patterns: readonly unknown[] | null | undefined): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const raw of [...(patterns ?? []), ...DEFAULT_EXCLUDES]) {
    const p = str(raw).trim();
    if (!p || seen.has(p)) continue;
    seen.add(p);
    out.push(p);
  }
  return out;
}

export function addExclude(patterns: readonly string[], pattern: string): string[] {
  const p = pattern.trim().replace(/\/+$/, "");
  if (!p || patterns.some((x) => x.trim() === p)) return [...patterns];
  return [...patterns, p];
}

/** The exclude text of a form: one pattern a line, blank lines and "#" comments dropped. */
export const excludeLines = (text: string): string[] => splitCommands(text);

export const listedCount = (listed: number, stored: unknown): number => (typeof stored === "number" ? stored : listed);

export function splitCommands(value: unknown): string[] {
  const list = Array.isArray(value) ? value : str(value).split("\n");
  return list.map((c) => str(c).trim()).filter((c) => c && !c.startsWith("#"));
}

export const joinCommands = (list: readonly string[]): string =>
  list
    .map((c) => c.trim())
    .filter(Boolean)
    .join("\n");

export const emptyHook = (): DeployHook => ({ command: "", phase: "post", once: false });

function normalizeHooks(hooks: unknown): DeployHook[] {
  if (!Array.isArray(hooks)) return [];
  const out: DeployHook[] = [];
  for (const h of hooks) {
    if (!h || typeof h !== "object") continue;
    const r = h as Record<string, unknown>;
    const command = str(r.command).trim();
    if (command) out.push({ command, phase: r.phase === "pre" ? "pre" : "post", once: !!r.once });
  }
  return out;
}

type HookSource = Partial<Pick<DeployTarget, "hooks" | "setupCommands" | "setupOnce" | "postCommand">> | null | undefined;

export function hooksFromTarget(target: HookSource): DeployHook[] {
  const stored = normalizeHooks(target?.hooks);
  if (stored.length) return stored;
  const once = target?.setupOnce ?? true;
  const legacy: DeployHook[] = [
    ...splitCommands(target?.setupCommands ?? []).map((command): DeployHook => ({ command, phase: "pre", once: !!once })),
    ...splitCommands(target?.postCommand ?? "").map((command): DeployHook => ({ command, phase: "post", once: false })),
  ];
  return legacy.length ? legacy : [emptyHook()];
}

export interface PartitionedHooks {
  hooks: DeployHook[];
  setupCommands: string[];
  preCommands: string[];
  postCommands: string[];
  postOnceCommands: string[];
}

export function partitionHooks(hooks: readonly DeployHook[] | null | undefined, fallback: HookSource): PartitionedHooks {
  const given = normalizeHooks(hooks);
  const list = given.length ? given : normalizeHooks(hooksFromTarget(fallback));
  const pick = (phase: HookPhase, once: boolean) => list.filter((h) => h.phase === phase && h.once === once).map((h) => h.command);
  return {
    hooks: list,
    setupCommands: pick("pre", true),
    preCommands: pick("pre", false),
    postCommands: pick("post", false),
    postOnceCommands: pick("post", true),
  };
}

// ---- systemd units -------------------------------------------------------------

export function normalizeUnitName(value: string): string {
  const name = value.trim();
  if (!name || name.includes(".")) return name;
  return `${name}.service`;
}

export const bindingKey = (b: Pick<SystemdBinding, "unit" | "scope">): string => `${b.scope}:${normalizeUnitName(b.unit)}`;

type UnitSource = Partial<Pick<DeployTarget, "systemdUnits" | "systemdUnit" | "systemdScope" | "restartAfterDeploy">> | null | undefined;

export function unitsFromTarget(target: UnitSource): SystemdBinding[] {
  const out: SystemdBinding[] = [];
  for (const b of Array.isArray(target?.systemdUnits) ? target.systemdUnits : []) {
    if (!b || typeof b !== "object") continue;
    const unit = normalizeUnitName(str(b.unit));
    if (unit) out.push({ unit, scope: b.scope === "user" ? "user" : "system", restart: !!b.restart });
  }
  if (out.length) return out;
  const single = normalizeUnitName(str(target?.systemdUnit));
  if (!single) return [];
  return [{ unit: single, scope: target?.systemdScope === "user" ? "user" : "system", restart: !!target?.restartAfterDeploy }];
}

export function legacyFromUnits(units: readonly SystemdBinding[]): Pick<DeployTarget, "systemdUnits" | "systemdUnit" | "systemdScope" | "restartAfterDeploy"> {
  return {
    systemdUnits: [...units],
    systemdUnit: units[0]?.unit ?? "",
    systemdScope: units[0]?.scope ?? "system",
    restartAfterDeploy: units.some((u) => u.restart),
  };
}

export const unitsNeedSudo = (units: readonly SystemdBinding[]): boolean => units.some((u) => u.restart && u.scope === "system");

export function unitsToRestart(units: readonly SystemdBinding[]): SystemdBinding[] {
  const named = units.filter((u) => u.unit.trim());
  const marked = named.filter((u) => u.restart);
  return marked.length ? marked : named;
}

export function slugUnitName(value: string): string {
  const slug = value
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 48);
  return slug || "app";
}

export function workingDirectory(remotePath: string, useReleases: boolean): string {
  const root = remotePath.replace(/\/+$/, "") || "/";
  if (!useReleases) return root;
  return root === "/" ? "/current" : `${root}/current`;
}

/** An absolute remote path without trailing "/" ("/" when nothing is left). */
export const trimRemotePath = (path: string): string => path.trim().replace(/\/+$/, "") || "/";

// ---- the inventory's deploy targets ----------------------------------------------

const put = (record: DeployTarget, dirty: boolean): void => putRecords("deployTargets", [record], dirty);

export const getDeployTarget = (id: string): DeployTarget | undefined => useInventoryStore.getState().deployTargets[id] as DeployTarget | undefined;

export function saveDeployTarget(changes: Partial<DeployTarget>): DeployTarget {
  const now = nowIso();
  const existing = changes.id ? getDeployTarget(changes.id) : undefined;
  const base: DeployTarget = existing ?? ({ ...newRecord(now), ...deployTargetDefaults() } as DeployTarget);
  const merged: DeployTarget = { ...base, ...changes, id: existing?.id ?? changes.id ?? base.id, updatedAt: now };
  put(merged, true);
  return merged;
}

/** A tombstone that syncs; `updatedAt` stays. */
export function deleteDeployTarget(id: string): void {
  const t = getDeployTarget(id);
  if (t) put({ ...t, deletedAt: nowIso() }, true);
}

/** Starting a deploy is a use, not an edit: not marked for sync. */
export function recordDeploy(id: string): void {
  const t = getDeployTarget(id);
  if (t) put({ ...t, lastDeployedAt: nowIso() }, false);
}

/** The once-only commands succeeded: other devices must skip them too, so this syncs. */
export function recordSetup(id: string): void {
  const t = getDeployTarget(id);
  if (t) put({ ...t, setupCompletedAt: nowIso() }, true);
}

export function deployTargetsFor(serverId: string | null | undefined, state: InventoryData = useInventoryStore.getState()): DeployTarget[] {
  if (!serverId) return [];
  return (Object.values(state.deployTargets) as DeployTarget[])
    .filter((t) => isLive(t) && t.server === serverId)
    .sort((a, b) => (a.sortOrder ?? 0) - (b.sortOrder ?? 0) || str(a.name).localeCompare(str(b.name)));
}

// ---- requests ---------------------------------------------------------------------

export function effectiveLocalPath(target: Pick<DeployTarget, "id" | "localPath">): string {
  return useDeployLocalPathsStore.getState().pathFor(target.id) || str(target.localPath);
}

export interface RequestOptions {
  forceSetup?: boolean;
  sudoPassword?: string | null;
  localPath?: string;
}

export function toRequest(target: DeployTarget, options: RequestOptions = {}): DeployRequest {
  const parts = partitionHooks(target.hooks, target);
  const units = unitsFromTarget(target);
  const hasOnce = parts.setupCommands.length > 0 || parts.postOnceCommands.length > 0;
  return {
    localPath: options.localPath ?? str(target.localPath),
    remotePath: str(target.remotePath),
    excludes: mergeExcludes(target.excludes),
    releases: !!target.useReleases,
    keepReleases: typeof target.keepReleases === "number" ? target.keepReleases : DEFAULT_KEEP_RELEASES,
    deleteRemoved: !!target.deleteRemoved,
    postCommand: parts.postCommands.length ? parts.postCommands.join("\n") : null,
    postCommands: parts.postCommands,
    setupCommands: parts.setupCommands,
    preCommands: parts.preCommands,
    postOnceCommands: parts.postOnceCommands,
    runSetup: hasOnce && (!!options.forceSetup || !target.setupCompletedAt),
    systemdUnits: units,
    systemdUnit: units[0]?.unit ?? null,
    systemdScope: units[0]?.scope ?? "system",
    restartUnit: units.some((u) => u.restart),
    sudoPassword: options.sudoPassword ?? null,
    targetId: target.id,
    listRemoved: !!target.deleteRemoved,
  };
}

async function folderExists(path: string): Promise<boolean> {
  try {
    await local.list(path);
    return true;
  } catch {
    return false;
  }
}

/** This device's folder for the target: the recorded or the target's own when it exists here, else one the user picks. */
export async function resolveDeployLocalPath(target: DeployTarget): Promise<string | null> {
  const known = effectiveLocalPath(target).trim();
  if (known && (await folderExists(known))) return known;
  const yes = await askConfirm({
    title: `Choose the folder for “${target.name}”`,
    description: `This deploy was set up with ${target.localPath}, which is not on this computer. Pick the project folder here so the upload goes to the same remote path.`,
    confirmLabel: "Choose folder",
  });
  if (!yes) return null;
  const picked = await openFileDialog({ title: `Folder for ${target.name}`, directory: true });
  const folder = (Array.isArray(picked) ? picked[0] : picked)?.trim();
  if (!folder) return null;
  useDeployLocalPathsStore.getState().setPath(target.id, folder);
  return folder;
}

export async function requestForThisDevice(target: DeployTarget, options: Omit<RequestOptions, "localPath"> = {}): Promise<DeployRequest | null> {
  const localPath = await resolveDeployLocalPath(target);
  return localPath ? toRequest(target, { ...options, localPath }) : null;
}

// ---- the portable configuration file ----------------------------------------------

export const DEPLOY_CONFIG_KIND = "kavrin.deploy";
export const DEPLOY_CONFIG_VERSION = 1;

export interface DeployNginxConfig {
  name: string;
  serverName: string;
  mode: "proxy" | "static";
  proxyPass?: string;
  root?: string;
  issueTls?: boolean;
  tlsEmail?: string;
  advancedConfig?: string;
}

export interface DeployConfigFile {
  kind: typeof DEPLOY_CONFIG_KIND;
  version: number;
  name: string;
  localPath?: string;
  remotePath: string;
  excludes: string[];
  hooks: DeployHook[];
  systemdUnits: SystemdBinding[];
  useReleases: boolean;
  keepReleases: number;
  deleteRemoved: boolean;
  nginx?: DeployNginxConfig;
}

function parseNginx(value: unknown): DeployNginxConfig | undefined {
  if (!value || typeof value !== "object" || Array.isArray(value)) return undefined;
  const r = value as Record<string, unknown>;
  const name = str(r.name).trim();
  const serverName = str(r.serverName).trim() || name;
  if (!name && !serverName) return undefined;
  const out: DeployNginxConfig = { name: name || serverName, serverName, mode: r.mode === "static" ? "static" : "proxy" };
  for (const key of ["proxyPass", "root", "tlsEmail", "advancedConfig"] as const) {
    const v = str(r[key]).trim();
    if (v) out[key] = v;
  }
  out.issueTls = !!r.issueTls;
  return out;
}

/** Reads a deploy config file; throws an Error whose message the user sees. */
export function parseDeployConfig(text: string): DeployConfigFile {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error("That file is not valid JSON.");
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) throw new Error("A deploy config must be a JSON object.");
  const r = value as Record<string, unknown>;
  if (r.kind != null && r.kind !== DEPLOY_CONFIG_KIND) throw new Error(`Unsupported config kind: ${String(r.kind)}`);
  const remote = str(r.remotePath).trim();
  if (!remote.startsWith("/")) throw new Error("remotePath must be an absolute path on the server, such as /srv/app.");
  const localPath = str(r.localPath).trim();
  const units: SystemdBinding[] = [];
  for (const u of Array.isArray(r.systemdUnits) ? r.systemdUnits : []) {
    if (!u || typeof u !== "object") continue;
    const b = u as Record<string, unknown>;
    const unit = str(b.unit).trim();
    if (unit) units.push({ unit, scope: b.scope === "user" ? "user" : "system", restart: b.restart !== false });
  }
  const keep = typeof r.keepReleases === "number" && Number.isFinite(r.keepReleases) ? r.keepReleases : DEFAULT_KEEP_RELEASES;
  const nginx = parseNginx(r.nginx);
  return {
    kind: DEPLOY_CONFIG_KIND,
    version: DEPLOY_CONFIG_VERSION,
    name: str(r.name).trim() || "Deploy",
    ...(localPath ? { localPath } : {}),
    remotePath: trimRemotePath(remote),
    excludes: (Array.isArray(r.excludes) ? r.excludes : []).map((e) => str(e).trim()).filter(Boolean),
    hooks: normalizeHooks(r.hooks),
    systemdUnits: units,
    useReleases: !!r.useReleases,
    keepReleases: clampKeep(keep),
    deleteRemoved: !!r.deleteRemoved,
    ...(nginx ? { nginx } : {}),
  };
}

/** Two-space JSON in the file's key order, optional fields left out when absent, one final newline. */
export function serializeDeployConfig(config: DeployConfigFile): string {
  const nginx = config.nginx
    ? {
        name: config.nginx.name,
        serverName: config.nginx.serverName,
        mode: config.nginx.mode,
        proxyPass: config.nginx.proxyPass,
        root: config.nginx.root,
        issueTls: config.nginx.issueTls,
        tlsEmail: config.nginx.tlsEmail,
        advancedConfig: config.nginx.advancedConfig,
      }
    : undefined;
  const ordered = {
    kind: DEPLOY_CONFIG_KIND,
    version: DEPLOY_CONFIG_VERSION,
    name: config.name,
    localPath: config.localPath || undefined,
    remotePath: config.remotePath,
    excludes: config.excludes,
    hooks: config.hooks.map((h) => ({ command: h.command, phase: h.phase, once: h.once })),
    systemdUnits: config.systemdUnits.map((u) => ({ unit: u.unit, scope: u.scope, restart: u.restart })),
    useReleases: config.useReleases,
    keepReleases: clampKeep(config.keepReleases),
    deleteRemoved: config.deleteRemoved,
    nginx,
  };
  return `${JSON.stringify(ordered, null, 2)}\n`;
}
