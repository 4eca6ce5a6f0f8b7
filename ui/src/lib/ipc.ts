// Typed wrappers over the core's commands, the event subscriptions and the
// helpers that read the core's errors. No other module calls a core command
// (the vault key store in lib/vaultKeychain is the one exception), so a
// renamed command touches only this file.
//
// Wrappers take the command's arguments positionally, in the core's parameter
// order, and add no time-out, retry or catching: a rejection is the core's
// value unchanged.

import { invoke, listen, type Unlisten } from "./shell";
import type { CommandName } from "@/types/commands.gen";
import type {
  ConnectRequest,
  CoreError,
  DeployDiff,
  DeployLocalPreview,
  DeployRelease,
  DeployRequest,
  DeployRun,
  DirectoryListing,
  DockerAction,
  DockerContainer,
  ExecOutput,
  FileKind,
  FileStat,
  ForwardRequest,
  ForwardTunnel,
  GitCloneRequest,
  GitDeployKey,
  GitInspect,
  GitProbe,
  GitPullResult,
  GitRemote,
  GitUnitBinding,
  HistoryPoint,
  HostKeyPrompt,
  InstalledPackage,
  InteractiveEvent,
  KnownHostRecord,
  MetricsErrorEvent,
  MetricsEvent,
  NginxSite,
  NginxSiteRequest,
  CertificateInfo,
  PgCreateDatabase,
  PgCreateRole,
  PgDatabase,
  PgRole,
  PgTable,
  PgTablePreview,
  ProcessInfo,
  ProcessSignal,
  ProcessSort,
  RecipeInfo,
  RedisInfo,
  RedisKeyValue,
  RedisScanResult,
  SearchHit,
  SearchOptions,
  ServiceProbe,
  ServiceRun,
  SessionDisconnectedEvent,
  SessionImport,
  SessionSnapshot,
  ShellHistory,
  SystemdAction,
  SystemdScope,
  SystemdUnit,
  SystemdUnitFile,
  TerminalClosedEvent,
  TerminalDataEvent,
  TerminalOptions,
  TransferJob,
  UfwRuleRequest,
  UfwStatus,
  UnitTemplate,
} from "@/types/ipc";

type Opt<T> = T | null | undefined;

/** The one way into the core: a command name outside the core's table does not compile. */
export const call = <T>(cmd: CommandName, args: Record<string, unknown> = {}): Promise<T> => invoke<T>(cmd, args);

/** Optional arguments travel as null when left out. */
const opt = <T>(v: Opt<T>): T | null => (v === undefined ? null : v);

export const ssh = {
  connect: (request: ConnectRequest) => call<SessionSnapshot>("ssh_connect", { request }),
  interactiveRespond: (id: string, answers?: Opt<string[]>) =>
    call<null>("ssh_interactive_respond", { id, answers: opt(answers) }),
  disconnect: (sessionId: string) => call<null>("ssh_disconnect", { sessionId }),
  sessions: () => call<SessionSnapshot[]>("ssh_sessions"),
  exec: (sessionId: string, command: string) => call<ExecOutput>("ssh_exec", { sessionId, command }),
};

export const knownHosts = {
  list: () => call<KnownHostRecord[]>("known_hosts_list"),
  trust: (record: KnownHostRecord) => call<null>("known_hosts_trust", { record }),
  forget: (host: string, port: number) => call<null>("known_hosts_forget", { host, port }),
};

export const forward = {
  open: (sessionId: string, request: ForwardRequest) => call<ForwardTunnel>("forward_open", { sessionId, request }),
  list: (sessionId?: Opt<string>) => call<ForwardTunnel[]>("forward_list", { sessionId: opt(sessionId) }),
  close: (tunnelId: string) => call<null>("forward_close", { tunnelId }),
};

export const localSession = {
  open: () => call<SessionSnapshot>("local_session_open"),
};

export const device = {
  hostname: () => call<string>("device_hostname"),
};

export const terminal = {
  open: (sessionId: string, options: TerminalOptions) => call<string>("terminal_open", { sessionId, options }),
  write: (sessionId: string, terminalId: string, data: string) =>
    call<null>("terminal_write", { sessionId, terminalId, data }),
  resize: (sessionId: string, terminalId: string, cols: number, rows: number) =>
    call<null>("terminal_resize", { sessionId, terminalId, cols, rows }),
  close: (sessionId: string, terminalId: string) => call<null>("terminal_close", { sessionId, terminalId }),
  list: (sessionId: string) => call<string[]>("terminal_list", { sessionId }),
  history: (sessionId: string) => call<ShellHistory>("shell_history", { sessionId }),
};

export const sftp = {
  list: (sessionId: string, path: string) => call<DirectoryListing>("sftp_list", { sessionId, path }),
  home: (sessionId: string) => call<string>("sftp_home", { sessionId }),
  createDirectory: (sessionId: string, path: string) => call<null>("sftp_create_directory", { sessionId, path }),
  rename: (sessionId: string, from: string, to: string) => call<null>("sftp_rename", { sessionId, from, to }),
  copy: (sessionId: string, from: string, to: string) => call<null>("sftp_copy", { sessionId, from, to }),
  search: (sessionId: string, root: string, query: string, options?: Opt<SearchOptions>) =>
    call<SearchHit[]>("sftp_search", { sessionId, root, query, options: opt(options) }),
  stat: (sessionId: string, path: string) => call<FileStat>("sftp_stat", { sessionId, path }),
  remove: (sessionId: string, path: string, recursive: boolean) =>
    call<null>("sftp_remove", { sessionId, path, recursive }),
  setPermissions: (sessionId: string, path: string, mode: number) =>
    call<null>("sftp_set_permissions", { sessionId, path, mode }),
  readFile: (sessionId: string, path: string) => call<string>("sftp_read_file", { sessionId, path }),
  writeFile: (sessionId: string, path: string, contents: string) =>
    call<null>("sftp_write_file", { sessionId, path, contents }),
  archiveCreate: (sessionId: string, sources: string[], archive: string) =>
    call<null>("sftp_archive_create", { sessionId, sources, archive }),
  archiveExtract: (sessionId: string, archive: string, destination: string) =>
    call<null>("sftp_archive_extract", { sessionId, archive, destination }),
  sniff: (sessionId: string, path: string) => call<FileKind>("sftp_sniff", { sessionId, path }),
  openWith: (sessionId: string, path: string, application?: Opt<string>) =>
    call<null>("sftp_open_with", { sessionId, path, application: opt(application) }),
  stageDrag: (sessionId: string, paths: string[]) => call<string[]>("sftp_stage_drag", { sessionId, paths }),
};

export const files = {
  compare: (sessionId: string, localPath: string, remotePath: string) =>
    call<DeployDiff>("files_compare", { sessionId, localPath, remotePath }),
  openWith: (path: string, application?: Opt<string>) =>
    call<null>("files_open_with", { path, application: opt(application) }),
  startOsDrag: (paths: string[]) => call<null>("files_start_os_drag", { paths }),
  placeOnDesktop: (paths: string[]) => call<string[]>("files_place_on_desktop", { paths }),
};

export const local = {
  list: (path: string) => call<DirectoryListing>("local_list", { path }),
  home: () => call<string>("local_home"),
  createDirectory: (path: string) => call<null>("local_create_directory", { path }),
  rename: (from: string, to: string) => call<null>("local_rename", { from, to }),
  copy: (from: string, to: string) => call<null>("local_copy", { from, to }),
  writeText: (path: string, contents: string) => call<null>("local_write_text", { path, contents }),
  readText: (path: string) => call<{ text: string; invalidUtf8: boolean }>("local_read_text", { path }),
  remove: (path: string, recursive: boolean) => call<null>("local_remove", { path, recursive }),
  sniff: (path: string) => call<FileKind>("local_sniff", { path }),
};

export const transfers = {
  upload: (sessionId: string, localPaths: string[], remoteDir: string) =>
    call<TransferJob[]>("transfer_upload", { sessionId, localPaths, remoteDir }),
  download: (sessionId: string, remotePaths: string[], localDir: string) =>
    call<TransferJob[]>("transfer_download", { sessionId, remotePaths, localDir }),
  list: () => call<TransferJob[]>("transfer_list"),
  pause: (transferId: string) => call<null>("transfer_pause", { transferId }),
  resume: (transferId: string) => call<null>("transfer_resume", { transferId }),
  cancel: (transferId: string) => call<null>("transfer_cancel", { transferId }),
  retry: (transferId: string, sessionId: string) => call<null>("transfer_retry", { transferId, sessionId }),
  clearFinished: () => call<null>("transfer_clear_finished"),
};

export const presence = {
  available: () => call<boolean>("presence_available"),
  prompt: (reason: string) => call<boolean>("presence_prompt", { reason }),
};

export const systemd = {
  list: (sessionId: string, filter?: Opt<string>, scope?: Opt<SystemdScope>, sudoPassword?: Opt<string>) =>
    call<SystemdUnit[]>("systemd_list", {
      sessionId,
      filter: opt(filter),
      scope: opt(scope),
      sudoPassword: opt(sudoPassword),
    }),
  searchFiles: (sessionId: string, query: string, scope?: Opt<SystemdScope>, sudoPassword?: Opt<string>) =>
    call<string[]>("systemd_search_files", { sessionId, query, scope: opt(scope), sudoPassword: opt(sudoPassword) }),
  action: (
    sessionId: string,
    unit: string,
    action: SystemdAction,
    scope?: Opt<SystemdScope>,
    sudoPassword?: Opt<string>,
  ) => call<null>("systemd_action", { sessionId, unit, action, scope: opt(scope), sudoPassword: opt(sudoPassword) }),
  journal: (
    sessionId: string,
    unit: string,
    lines?: Opt<number>,
    scope?: Opt<SystemdScope>,
    sudoPassword?: Opt<string>,
  ) =>
    call<string>("systemd_journal", {
      sessionId,
      unit,
      lines: opt(lines),
      scope: opt(scope),
      sudoPassword: opt(sudoPassword),
    }),
  createUnit: (sessionId: string, template: UnitTemplate, sudoPassword?: Opt<string>) =>
    call<string>("systemd_create_unit", { sessionId, template, sudoPassword: opt(sudoPassword) }),
  unitFile: (sessionId: string, unit: string, scope?: Opt<SystemdScope>, sudoPassword?: Opt<string>) =>
    call<SystemdUnitFile>("systemd_unit_file", { sessionId, unit, scope: opt(scope), sudoPassword: opt(sudoPassword) }),
  writeUnit: (
    sessionId: string,
    path: string,
    contents: string,
    scope?: Opt<SystemdScope>,
    reload?: Opt<boolean>,
    sudoPassword?: Opt<string>,
  ) =>
    call<null>("systemd_write_unit", {
      sessionId,
      path,
      contents,
      scope: opt(scope),
      // Writing a unit without reloading leaves systemd on the old text; reload unless told otherwise.
      reload: reload ?? true,
      sudoPassword: opt(sudoPassword),
    }),
  daemonReload: (sessionId: string, scope?: Opt<SystemdScope>, sudoPassword?: Opt<string>) =>
    call<null>("systemd_daemon_reload", { sessionId, scope: opt(scope), sudoPassword: opt(sudoPassword) }),
};

export const docker = {
  ps: (sessionId: string, sudoPassword?: Opt<string>) =>
    call<DockerContainer[]>("docker_ps", { sessionId, sudoPassword: opt(sudoPassword) }),
  logs: (sessionId: string, containerId: string, tail?: Opt<number>, sudoPassword?: Opt<string>) =>
    call<string>("docker_logs", { sessionId, containerId, tail: opt(tail), sudoPassword: opt(sudoPassword) }),
  action: (sessionId: string, containerId: string, action: DockerAction, sudoPassword?: Opt<string>) =>
    call<null>("docker_action", { sessionId, containerId, action, sudoPassword: opt(sudoPassword) }),
  composeUp: (sessionId: string, directory: string, sudoPassword?: Opt<string>) =>
    call<string>("docker_compose_up", { sessionId, directory, sudoPassword: opt(sudoPassword) }),
  composeDown: (sessionId: string, directory: string, sudoPassword?: Opt<string>) =>
    call<string>("docker_compose_down", { sessionId, directory, sudoPassword: opt(sudoPassword) }),
  prune: (sessionId: string, sudoPassword?: Opt<string>) =>
    call<string>("docker_prune", { sessionId, sudoPassword: opt(sudoPassword) }),
};

export const git = {
  probe: (sessionId: string) => call<GitProbe>("git_probe", { sessionId }),
  install: (sessionId: string, sudoPassword?: Opt<string>) =>
    call<null>("git_install", { sessionId, sudoPassword: opt(sudoPassword) }),
  parseUrl: (url: string) => call<GitRemote>("git_parse_url", { url }),
  prepareKey: (sessionId: string, repoUrl: string, alias?: Opt<string>) =>
    call<GitDeployKey>("git_prepare_key", { sessionId, repoUrl, alias: opt(alias) }),
  publicKey: (sessionId: string, alias: string) => call<string>("git_public_key", { sessionId, alias }),
  clone: (sessionId: string, request: GitCloneRequest) => call<GitInspect>("git_clone", { sessionId, request }),
  inspect: (sessionId: string, path: string) => call<GitInspect>("git_inspect", { sessionId, path }),
  pull: (sessionId: string, path: string) => call<GitPullResult>("git_pull", { sessionId, path }),
  restartUnits: (sessionId: string, units: GitUnitBinding[], sudoPassword?: Opt<string>) =>
    call<string[]>("git_restart_units", { sessionId, units, sudoPassword: opt(sudoPassword) }),
};

export const processes = {
  list: (sessionId: string, limit?: Opt<number>, sort?: Opt<ProcessSort>) =>
    call<ProcessInfo[]>("process_list", { sessionId, limit: opt(limit), sort: opt(sort) }),
  signal: (sessionId: string, pid: number, signal: ProcessSignal, sudoPassword?: Opt<string>) =>
    call<null>("process_signal", { sessionId, pid, signal, sudoPassword: opt(sudoPassword) }),
  renice: (sessionId: string, pid: number, nice: number, sudoPassword?: Opt<string>) =>
    call<null>("process_renice", { sessionId, pid, nice, sudoPassword: opt(sudoPassword) }),
};

export const deploy = {
  diff: (sessionId: string, request: DeployRequest) => call<DeployDiff>("deploy_diff", { sessionId, request }),
  previewLocal: (localPath: string, excludes: string[]) =>
    call<DeployLocalPreview>("deploy_local_preview", { localPath, excludes }),
  start: (sessionId: string, request: DeployRequest) => call<DeployRun>("deploy_start", { sessionId, request }),
  runs: () => call<DeployRun[]>("deploy_runs"),
  cancel: (runId: string) => call<null>("deploy_cancel", { runId }),
  clearFinished: () => call<null>("deploy_clear_finished"),
  releases: (sessionId: string, remotePath: string) =>
    call<DeployRelease[]>("deploy_releases", { sessionId, remotePath }),
  rollback: (sessionId: string, remotePath: string, release: string) =>
    call<null>("deploy_rollback", { sessionId, remotePath, release }),
};

export const services = {
  catalogue: () => call<RecipeInfo[]>("services_catalogue"),
  probe: (sessionId: string) => call<ServiceProbe[]>("services_probe", { sessionId }),
  probeOne: (sessionId: string, recipeId: string) => call<ServiceProbe>("services_probe_one", { sessionId, recipeId }),
  install: (sessionId: string, recipeId: string, sudoPassword?: Opt<string>) =>
    call<ServiceRun>("services_install", { sessionId, recipeId, sudoPassword: opt(sudoPassword) }),
  uninstall: (sessionId: string, recipeId: string, sudoPassword?: Opt<string>) =>
    call<ServiceRun>("services_uninstall", { sessionId, recipeId, sudoPassword: opt(sudoPassword) }),
  runs: () => call<ServiceRun[]>("services_runs"),
  cancel: (runId: string) => call<null>("services_cancel", { runId }),
  clearFinished: () => call<null>("services_clear_finished"),
};

export const catalogue = {
  install: (recipeId: string, yamlBody: string, sha256: string, panelHtml?: Opt<string>) =>
    call<InstalledPackage>("catalogue_install", { recipeId, yamlBody, sha256, panelHtml: opt(panelHtml) }),
  remove: (recipeId: string) => call<null>("catalogue_remove", { recipeId }),
  listInstalled: () => call<InstalledPackage[]>("catalogue_list_installed"),
  panelHtml: (recipeId: string) => call<string | null>("catalogue_panel_html", { recipeId }),
};

export const nginx = {
  sites: (sessionId: string) => call<NginxSite[]>("nginx_sites", { sessionId }),
  createSite: (sessionId: string, request: NginxSiteRequest, sudoPassword?: Opt<string>) =>
    call<NginxSite>("nginx_create_site", { sessionId, request, sudoPassword: opt(sudoPassword) }),
  setEnabled: (sessionId: string, name: string, enabled: boolean, sudoPassword?: Opt<string>) =>
    call<null>("nginx_set_enabled", { sessionId, name, enabled, sudoPassword: opt(sudoPassword) }),
  removeSite: (sessionId: string, name: string, sudoPassword?: Opt<string>) =>
    call<null>("nginx_remove_site", { sessionId, name, sudoPassword: opt(sudoPassword) }),
  test: (sessionId: string, sudoPassword?: Opt<string>) =>
    call<string>("nginx_test", { sessionId, sudoPassword: opt(sudoPassword) }),
  reload: (sessionId: string, sudoPassword?: Opt<string>) =>
    call<null>("nginx_reload", { sessionId, sudoPassword: opt(sudoPassword) }),
  readFile: (sessionId: string, path: string, sudoPassword?: Opt<string>) =>
    call<string>("nginx_read_file", { sessionId, path, sudoPassword: opt(sudoPassword) }),
  writeFile: (sessionId: string, path: string, contents: string, sudoPassword?: Opt<string>) =>
    call<null>("nginx_write_file", { sessionId, path, contents, sudoPassword: opt(sudoPassword) }),
};

export const certbot = {
  certificates: (sessionId: string, sudoPassword?: Opt<string>) =>
    call<CertificateInfo[]>("certbot_certificates", { sessionId, sudoPassword: opt(sudoPassword) }),
  renew: (sessionId: string, name?: Opt<string>, sudoPassword?: Opt<string>) =>
    call<string>("certbot_renew", { sessionId, name: opt(name), sudoPassword: opt(sudoPassword) }),
  issue: (sessionId: string, domains: string[], email: string, sudoPassword?: Opt<string>) =>
    call<string>("certbot_issue", { sessionId, domains, email, sudoPassword: opt(sudoPassword) }),
};

export const ufw = {
  status: (sessionId: string, sudoPassword?: Opt<string>) =>
    call<UfwStatus>("ufw_status", { sessionId, sudoPassword: opt(sudoPassword) }),
  setEnabled: (sessionId: string, enabled: boolean, sudoPassword?: Opt<string>) =>
    call<null>("ufw_set_enabled", { sessionId, enabled, sudoPassword: opt(sudoPassword) }),
  addRule: (sessionId: string, request: UfwRuleRequest, sudoPassword?: Opt<string>) =>
    call<null>("ufw_add_rule", { sessionId, request, sudoPassword: opt(sudoPassword) }),
  deleteRule: (sessionId: string, number: number, sudoPassword?: Opt<string>) =>
    call<null>("ufw_delete_rule", { sessionId, number, sudoPassword: opt(sudoPassword) }),
  allowPorts: (sessionId: string, ports: number[], sudoPassword?: Opt<string>) =>
    call<null>("ufw_allow_ports", { sessionId, ports, sudoPassword: opt(sudoPassword) }),
};

export const postgres = {
  databases: (sessionId: string, sudoPassword?: Opt<string>) =>
    call<PgDatabase[]>("postgres_databases", { sessionId, sudoPassword: opt(sudoPassword) }),
  roles: (sessionId: string, sudoPassword?: Opt<string>) =>
    call<PgRole[]>("postgres_roles", { sessionId, sudoPassword: opt(sudoPassword) }),
  createDatabase: (sessionId: string, request: PgCreateDatabase, sudoPassword?: Opt<string>) =>
    call<null>("postgres_create_database", { sessionId, request, sudoPassword: opt(sudoPassword) }),
  dropDatabase: (sessionId: string, name: string, sudoPassword?: Opt<string>) =>
    call<null>("postgres_drop_database", { sessionId, name, sudoPassword: opt(sudoPassword) }),
  createRole: (sessionId: string, request: PgCreateRole, sudoPassword?: Opt<string>) =>
    call<null>("postgres_create_role", { sessionId, request, sudoPassword: opt(sudoPassword) }),
  dropRole: (sessionId: string, name: string, sudoPassword?: Opt<string>) =>
    call<null>("postgres_drop_role", { sessionId, name, sudoPassword: opt(sudoPassword) }),
  backup: (sessionId: string, name: string, destination: string, sudoPassword?: Opt<string>) =>
    call<string>("postgres_backup", { sessionId, name, destination, sudoPassword: opt(sudoPassword) }),
  tables: (sessionId: string, database: string, sudoPassword?: Opt<string>) =>
    call<PgTable[]>("postgres_tables", { sessionId, database, sudoPassword: opt(sudoPassword) }),
  preview: (
    sessionId: string,
    database: string,
    schema: string,
    table: string,
    limit?: Opt<number>,
    sudoPassword?: Opt<string>,
  ) =>
    call<PgTablePreview>("postgres_preview", {
      sessionId,
      database,
      schema,
      table,
      limit: opt(limit),
      sudoPassword: opt(sudoPassword),
    }),
};

export interface RedisScanOptions {
  db?: Opt<number>;
  cursor?: Opt<string>;
  pattern?: Opt<string>;
  count?: Opt<number>;
  sudoPassword?: Opt<string>;
}

export const redis = {
  info: (sessionId: string, sudoPassword?: Opt<string>) =>
    call<RedisInfo>("redis_info", { sessionId, sudoPassword: opt(sudoPassword) }),
  flushDb: (sessionId: string, db?: Opt<number>, sudoPassword?: Opt<string>) =>
    call<null>("redis_flush_db", { sessionId, db: opt(db), sudoPassword: opt(sudoPassword) }),
  scan: (sessionId: string, options: RedisScanOptions = {}) =>
    call<RedisScanResult>("redis_scan", {
      sessionId,
      db: opt(options.db),
      cursor: options.cursor ?? "0",
      pattern: options.pattern ?? "*",
      count: opt(options.count),
      sudoPassword: opt(options.sudoPassword),
    }),
  get: (sessionId: string, key: string, db?: Opt<number>, sudoPassword?: Opt<string>) =>
    call<RedisKeyValue>("redis_get", { sessionId, key, db: opt(db), sudoPassword: opt(sudoPassword) }),
};

export const metrics = {
  start: (sessionId: string, intervalMs?: Opt<number>, sudoPassword?: Opt<string>) => {
    // The core applies its own default interval when the key is absent.
    const args: Record<string, unknown> = { sessionId };
    if (intervalMs !== undefined && intervalMs !== null) args.intervalMs = intervalMs;
    args.sudoPassword = opt(sudoPassword);
    return call<null>("metrics_start", args);
  },
  stop: (sessionId: string) => call<null>("metrics_stop", { sessionId }),
  history: (sessionId: string, hours?: Opt<number>, limit?: Opt<number>) =>
    call<HistoryPoint[]>("metrics_history", { sessionId, hours: opt(hours), limit: opt(limit) }),
};

export const sessionImport = {
  sshConfig: (path?: Opt<string>) => call<SessionImport>("ssh_config_import", { path: opt(path) }),
  putty: (path: string) => call<SessionImport>("putty_import", { path }),
  convertPpk: (path: string) => call<string>("putty_convert_ppk", { path }),
  mobaxterm: (path: string) => call<SessionImport>("mobaxterm_import", { path }),
};

/** @deprecated second name of `sessionImport.sshConfig`. */
export const sshConfig = {
  import: sessionImport.sshConfig,
};

// ---- events ---------------------------------------------------------------

const sub =
  <T>(event: string) =>
  (handler: (payload: T) => void | PromiseLike<unknown>): Promise<Unlisten> =>
    listen<T>(event, handler);

export const EVENT_NAMES = {
  terminalData: "terminal://data",
  terminalClosed: "terminal://closed",
  metrics: "metrics://update",
  metricsError: "metrics://error",
  transferUpdate: "transfer://update",
  deployUpdate: "deploy://update",
  servicesUpdate: "services://update",
  forwardUpdate: "forward://update",
  sessionDisconnected: "session://disconnected",
  sshInteractive: "ssh://interactive",
} as const;

export const events = {
  terminalData: sub<TerminalDataEvent>(EVENT_NAMES.terminalData),
  terminalClosed: sub<TerminalClosedEvent>(EVENT_NAMES.terminalClosed),
  metrics: sub<MetricsEvent>(EVENT_NAMES.metrics),
  metricsError: sub<MetricsErrorEvent>(EVENT_NAMES.metricsError),
  transferUpdate: sub<TransferJob>(EVENT_NAMES.transferUpdate),
  deployUpdate: sub<DeployRun>(EVENT_NAMES.deployUpdate),
  servicesUpdate: sub<ServiceRun>(EVENT_NAMES.servicesUpdate),
  forwardUpdate: sub<ForwardTunnel>(EVENT_NAMES.forwardUpdate),
  sessionDisconnected: sub<SessionDisconnectedEvent>(EVENT_NAMES.sessionDisconnected),
  sshInteractive: sub<InteractiveEvent>(EVENT_NAMES.sshInteractive),
};

// ---- errors -----------------------------------------------------------------

export function isCoreError(value: unknown): value is CoreError {
  return (
    typeof value === "object" &&
    value !== null &&
    "kind" in value &&
    "message" in value &&
    typeof (value as { message: unknown }).message === "string"
  );
}

export function errorMessage(value: unknown): string {
  if (isCoreError(value)) return value.message;
  if (value instanceof Error) return value.message;
  if (typeof value === "object" && value !== null) {
    const m = (value as { message?: unknown }).message;
    if (typeof m === "string") return m;
  }
  return String(value);
}

export function hostKeyPrompt(value: unknown): HostKeyPrompt | null {
  if (!isCoreError(value)) return null;
  const data = value.data as Record<string, unknown> | null | undefined;
  if (!data || typeof data !== "object") return null;
  const host = typeof data.host === "string" ? data.host : undefined;
  const port = typeof data.port === "number" ? data.port : undefined;
  const keyType = typeof data.keyType === "string" ? data.keyType : "";
  if (host === undefined || port === undefined) return null;
  if (value.kind === "host_key_unknown" && typeof data.fingerprint === "string") {
    return { host, port, fingerprint: data.fingerprint, keyType };
  }
  if (value.kind === "host_key_mismatch" && typeof data.received === "string" && typeof data.expected === "string") {
    return { host, port, fingerprint: data.received, keyType, expected: data.expected };
  }
  return null;
}
