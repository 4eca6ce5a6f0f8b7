// The deploy target dialog's form: seeded from a target, filled from a config file or project
// hints, and turned into the saved target or a config file.

import {
  DEFAULT_EXCLUDES,
  DEPLOY_CONFIG_KIND,
  DEPLOY_CONFIG_VERSION,
  clampKeep,
  excludeLines,
  hooksFromTarget,
  joinCommands,
  legacyFromUnits,
  partitionHooks,
  trimRemotePath,
  unitsFromTarget,
  type DeployConfigFile,
  type DeployHook,
  type DeployNginxConfig,
  type DeployTarget,
  type SystemdBinding,
} from "./model";
import { DEFAULT_PROXY, proxyGuessFor, type ProjectHints } from "./projectHints";

export interface TargetForm {
  name: string;
  localPath: string;
  remotePath: string;
  excludes: string;
  hooks: DeployHook[];
  forceOnce: boolean;
  useReleases: boolean;
  keepReleases: number;
  deleteRemoved: boolean;
  units: SystemdBinding[];
  nginx: DeployNginxConfig | null;
  proxyGuess: string;
}

export function initialTargetForm(target: DeployTarget | undefined, recordedPath: string | undefined): TargetForm {
  return {
    name: target?.name ?? "",
    localPath: recordedPath || target?.localPath || "",
    remotePath: target?.remotePath ?? "",
    excludes: (target?.excludes?.length ? target.excludes : DEFAULT_EXCLUDES).join("\n"),
    hooks: hooksFromTarget(target),
    forceOnce: false,
    useReleases: target?.useReleases ?? false,
    keepReleases: target?.keepReleases ?? 5,
    deleteRemoved: target?.deleteRemoved ?? false,
    units: unitsFromTarget(target),
    nginx: null,
    proxyGuess: DEFAULT_PROXY,
  };
}

export const formValid = (f: Pick<TargetForm, "localPath" | "remotePath">): boolean => !!f.localPath.trim() && f.remotePath.trim().startsWith("/");

/** The last non-empty segment of a local path, split at either separator. */
export const folderName = (path: string): string => path.split(/[/\\]/).filter(Boolean).pop() ?? "";

/** After a folder is chosen: the proxy guess always; a new target's blank name and blank commands too. */
export function applyHints(f: TargetForm, folder: string, hints: ProjectHints, isNew: boolean): TargetForm {
  const next: TargetForm = { ...f, localPath: folder, proxyGuess: proxyGuessFor(hints.kind) ?? f.proxyGuess };
  if (!isNew) return next;
  if (!next.name.trim()) next.name = folderName(folder);
  const blank = next.hooks.every((h) => !h.command.trim());
  if (blank && hints.setup.length + hints.post.length > 0) {
    next.hooks = [
      ...hints.setup.map((command): DeployHook => ({ command, phase: "pre", once: true })),
      ...hints.post.map((command): DeployHook => ({ command, phase: "post", once: false })),
    ];
  }
  return next;
}

export function applyConfig(f: TargetForm, c: DeployConfigFile): TargetForm {
  return {
    ...f,
    name: c.name,
    localPath: c.localPath ?? f.localPath,
    remotePath: c.remotePath,
    excludes: (c.excludes.length ? c.excludes : DEFAULT_EXCLUDES).join("\n"),
    hooks: c.hooks.length ? c.hooks : [{ command: "", phase: "post", once: false }],
    units: c.systemdUnits,
    useReleases: c.useReleases,
    keepReleases: c.keepReleases,
    deleteRemoved: c.deleteRemoved,
    nginx: c.nginx ?? null,
    proxyGuess: c.nginx?.proxyPass || f.proxyGuess,
  };
}

export function configFromForm(f: TargetForm): DeployConfigFile {
  const localPath = f.localPath.trim();
  return {
    kind: DEPLOY_CONFIG_KIND,
    version: DEPLOY_CONFIG_VERSION,
    name: f.name.trim() || "Deploy",
    ...(localPath ? { localPath } : {}),
    remotePath: trimRemotePath(f.remotePath),
    excludes: excludeLines(f.excludes),
    hooks: partitionHooks(f.hooks, null).hooks,
    systemdUnits: f.units,
    useReleases: f.useReleases,
    keepReleases: clampKeep(f.keepReleases),
    deleteRemoved: f.deleteRemoved,
    ...(f.nginx ? { nginx: f.nginx } : {}),
  };
}

/** The file name a config is offered under: the name with anything unusual replaced by "_". */
export const configFileName = (name: string): string => `${(name.trim() || "deploy").replace(/[^A-Za-z0-9_.-]+/g, "_")}.json`;

/** Whether the form's once-only commands have run already and can be asked to run again. */
export function onceAlreadyRan(target: DeployTarget | undefined, hooks: readonly DeployHook[]): boolean {
  return !!target?.setupCompletedAt && hooks.some((h) => h.once && h.command.trim());
}

/** The changes Save writes over the target (a new one when it has no id). */
export function targetChanges(f: TargetForm, target: DeployTarget | undefined, serverId: string, newId: string): Partial<DeployTarget> {
  const next = partitionHooks(f.hooks, null);
  const previous = partitionHooks(target?.hooks ?? [], target);
  const onceChanged =
    joinCommands(next.setupCommands) !== joinCommands(previous.setupCommands) || joinCommands(next.postOnceCommands) !== joinCommands(previous.postOnceCommands);
  return {
    id: target?.id ?? newId,
    server: serverId,
    name: f.name.trim() || "Deploy",
    localPath: target?.localPath || f.localPath.trim(),
    remotePath: trimRemotePath(f.remotePath),
    excludes: excludeLines(f.excludes),
    hooks: next.hooks,
    postCommand: joinCommands(next.postCommands),
    setupCommands: next.setupCommands,
    setupOnce: true,
    setupCompletedAt: onceChanged || f.forceOnce ? null : (target?.setupCompletedAt ?? null),
    ...legacyFromUnits(f.units),
    useReleases: f.useReleases,
    keepReleases: clampKeep(f.keepReleases),
    deleteRemoved: f.deleteRemoved,
  };
}
