// The record contract between the interface and the core: one type per record
// that crosses the bridge, keys exactly as the core writes them, in its order.
// Records the core writes use null for a missing value; records we send may
// leave optional members out.

// ---- enumerations ---------------------------------------------------------

export type ErrorKind =
  | "connect"
  | "auth"
  | "host_key_unknown"
  | "host_key_mismatch"
  | "session_not_found"
  | "terminal_not_found"
  | "ssh"
  | "sftp"
  | "io"
  | "key"
  | "invalid"
  | "cancelled";

export const ERROR_KINDS: readonly ErrorKind[] = [
  "connect",
  "auth",
  "host_key_unknown",
  "host_key_mismatch",
  "session_not_found",
  "terminal_not_found",
  "ssh",
  "sftp",
  "io",
  "key",
  "invalid",
  "cancelled",
];

export type ForwardKind = "local" | "remote" | "dynamic";
export type ForwardStatus = "starting" | "listening" | "failed" | "closed";
export type SessionImportSource = "ssh_config" | "putty" | "mobaxterm";
export type EntryKind = "directory" | "file" | "symlink";
export type TransferKind = "upload" | "download";
export type TransferStatus =
  | "queued"
  | "planning"
  | "running"
  | "paused"
  | "interrupted"
  | "completed"
  | "failed"
  | "cancelled";
export type DeployStatus =
  | "preparing"
  | "scanning"
  | "setup"
  | "uploading"
  | "hook"
  | "restarting"
  | "publishing"
  | "cancelling"
  | "completed"
  | "failed"
  | "cancelled";
export type ServiceState = "missing" | "installed" | "healthy" | "unhealthy";
export type ServiceAction = "install" | "uninstall";
export type ServiceRunStatus = "preparing" | "running" | "completed" | "failed" | "cancelled";
export type DockerAction = "start" | "stop" | "restart" | "remove";
export type SystemdAction = "start" | "stop" | "restart" | "enable" | "disable";
export type SystemdScope = "system" | "user" | "all";
export type ProcessSignal = "term" | "kill" | "hup";
export type ProcessSort = "cpu" | "mem" | "pid";
/** Open enumerations: known words, other texts let through. */
export type SearchMatchKind = "name" | "content" | (string & {});
export type DeployPreviewKind = "file" | "directory" | (string & {});
export type SystemdUnitScope = "system" | "user" | (string & {});
export type UfwRuleAction = "allow" | "deny" | (string & {});

// ---- errors ---------------------------------------------------------------

export interface AuthErrorData {
  user: string;
  hint: string;
}
export interface HostKeyUnknownData {
  host: string;
  port: number;
  fingerprint: string;
  keyType: string;
}
export interface HostKeyMismatchData {
  host: string;
  port: number;
  expected: string;
  received: string;
  keyType: string;
}

export interface CoreError {
  kind: ErrorKind;
  message: string;
  data: AuthErrorData | HostKeyUnknownData | HostKeyMismatchData | Record<string, unknown> | null;
}

/** What the trust dialog needs; `expected` only when a trusted key changed. */
export interface HostKeyPrompt {
  host: string;
  port: number;
  fingerprint: string;
  keyType: string;
  expected?: string;
}

export const DEFAULT_SEARCH_EXCLUDES: readonly string[] = [
  "node_modules",
  ".git",
  ".svn",
  ".hg",
  ".venv",
  "venv",
  "__pycache__",
  "dist",
  "build",
  "target",
  ".mypy_cache",
  ".DS_Store",
];

// ---- SSH sessions and tunnels --------------------------------------------

export type Credentials =
  | { type: "password"; password: string }
  | { type: "privateKey"; privateKey: string; passphrase?: string | null }
  | { type: "identityFile"; path: string; passphrase?: string | null }
  | { type: "agent" };

export interface JumpHop {
  host: string;
  port: number;
  username: string;
  credentials: Credentials;
}

export interface ConnectRequest {
  host: string;
  port: number;
  username: string;
  credentials: Credentials;
  jumps?: JumpHop[] | null;
  acceptFingerprints?: string[] | null;
  /** Outdated single form; the interface never sends it. */
  acceptFingerprint?: string | null;
  connectTimeoutSeconds?: number | null;
  keepaliveSeconds?: number | null;
  profileId?: string | null;
  resumeSessionId?: string | null;
}

export interface RemoteEnvironment {
  hostname: string;
  os: string;
  kernel: string;
  homeDir: string;
  shell: string;
  cpuCores: number;
}

export interface SessionSnapshot {
  id: string;
  profileId: string | null;
  host: string;
  port: number;
  username: string;
  banner: string | null;
  connectedAt: string;
  jumpCount: number;
  environment: RemoteEnvironment;
}

export interface ExecOutput {
  stdout: string;
  stderr: string;
  exitCode: number;
}

export interface SessionDisconnectedEvent {
  profileId: string | null;
  sessionId: string;
}

export interface ForwardRequest {
  kind: ForwardKind;
  bindHost?: string | null;
  bindPort: number;
  targetHost?: string | null;
  targetPort?: number | null;
}

export interface ForwardTunnel {
  id: string;
  sessionId: string;
  kind: ForwardKind;
  bindHost: string;
  bindPort: number;
  targetHost: string | null;
  targetPort: number | null;
  status: ForwardStatus;
  error: string | null;
  connections: number;
}

export interface KnownHostRecord {
  host: string;
  port: number;
  keyType: string;
  fingerprint: string;
  acceptedAt: string;
}

export interface InteractivePrompt {
  prompt: string;
  echo: boolean;
}

export interface InteractiveEvent {
  id: string;
  host: string;
  port: number;
  username: string;
  name: string;
  instruction: string;
  prompts: InteractivePrompt[];
}

// ---- terminals -------------------------------------------------------------

export interface TerminalOptions {
  cols: number;
  rows: number;
  startupCommands?: string[];
  /** Name and value pairs, in order. */
  environment?: [string, string][];
}

export interface TerminalDataEvent {
  terminalId: string;
  /** Standard Base64 of the raw bytes. */
  data: string;
  stderr: boolean;
}

export interface TerminalClosedEvent {
  terminalId: string;
  exitCode: number | null;
  signal: string | null;
}

export type ShellKind = "bash" | "zsh" | "fish" | "powershell" | "unknown";

export interface ShellHistory {
  source: ShellKind | (string & {});
  path: string;
  commands: string[];
}

// ---- files -----------------------------------------------------------------

export interface FsEntry {
  name: string;
  path: string;
  kind: EntryKind;
  sizeBytes: number;
  /** Seconds since 1970-01-01 UTC. */
  modifiedAt: number | null;
  permissions: number;
  permissionsText: string;
  uid: number | null;
  gid: number | null;
  isHidden: boolean;
}

export interface DirectoryListing {
  path: string;
  entries: FsEntry[];
}

export interface FileStat {
  path: string;
  kind: EntryKind;
  sizeBytes: number;
  modifiedAt: number | null;
}

export interface FileKind {
  text: boolean;
}

export interface SearchOptions {
  regex?: boolean;
  contents?: boolean;
  caseSensitive?: boolean;
  excludes?: string[];
}

export interface SearchHit {
  path: string;
  name: string;
  kind: EntryKind;
  matchKind: SearchMatchKind;
  line: number | null;
  snippet: string | null;
}

// ---- transfers -------------------------------------------------------------

export interface TransferJob {
  id: string;
  sessionId: string;
  profileId: string | null;
  host: string | null;
  username: string | null;
  kind: TransferKind;
  label: string;
  source: string;
  destination: string;
  status: TransferStatus;
  filesTotal: number;
  filesDone: number;
  skipped: number;
  bytesTotal: number;
  bytesDone: number;
  bytesPerSecond: number;
  currentPath: string | null;
  error: string | null;
  queuedAt: string;
  finishedAt: string | null;
}

// ---- host services ---------------------------------------------------------

export interface SystemdUnit {
  name: string;
  loadState: string;
  activeState: string;
  subState: string;
  description: string;
  scope: SystemdUnitScope;
  unitFileState: string;
}

export interface SystemdUnitFile {
  path: string;
  contents: string;
  /** Some bytes were not UTF-8 and were replaced in `contents`: saving it unedited changes them on disk. */
  invalidUtf8: boolean;
}

export interface UnitTemplate {
  name: string;
  description: string;
  workingDirectory?: string | null;
  execStart: string;
  user?: string | null;
  environmentFile?: string | null;
  restart?: string;
  wantedBy?: string;
  serviceType?: string;
  group?: string | null;
  environment?: string[];
  after?: string;
  extraService?: string;
  enable?: boolean;
  start?: boolean;
  scope?: SystemdScope | null;
}

export interface DockerContainer {
  id: string;
  name: string;
  image: string;
  status: string;
  state: string;
  ports: string;
}

export interface GitRemote {
  host: string;
  owner: string;
  repo: string;
  httpsUrl: string;
  sshUrl: string;
  deployKeyUrl: string | null;
}

export interface GitProbe {
  installed: boolean;
  version: string | null;
}

/** A host key that a deploy-key preparation added to the server's known_hosts on first use. */
export interface GitHostKey {
  host: string;
  keyType: string;
  fingerprint: string;
}

export interface GitDeployKey {
  alias: string;
  hostAlias: string;
  publicKey: string;
  cloneUrl: string;
  deployKeyUrl: string | null;
  remote: GitRemote;
  /** Empty when the host was known already or did not answer the scan. */
  hostKeys: GitHostKey[];
}

export interface GitCloneRequest {
  repoUrl: string;
  destination: string;
  branch?: string;
  privateRepo?: boolean;
  alias?: string | null;
}

export interface GitInspect {
  path: string;
  branch: string;
  commit: string;
  subject: string;
  dirty: boolean;
  ahead: number;
  behind: number;
}

export interface GitPullResult {
  inspect: GitInspect;
  log: string;
}

export interface GitUnitBinding {
  unit: string;
  scope?: string | null;
}

export interface ProcessInfo {
  pid: number;
  user: string;
  cpuPercent: number;
  memPercent: number;
  state: string;
  elapsed: string;
  command: string;
}

// ---- deploy ----------------------------------------------------------------

export interface DeployUnitBinding {
  unit: string;
  scope?: string | null;
  restart?: boolean;
}

export interface DeployRequest {
  localPath: string;
  remotePath: string;
  excludes?: string[];
  releases?: boolean;
  keepReleases?: number;
  deleteRemoved?: boolean;
  postCommand?: string | null;
  postCommands?: string[];
  setupCommands?: string[];
  preCommands?: string[];
  postOnceCommands?: string[];
  runSetup?: boolean;
  systemdUnit?: string | null;
  systemdScope?: string | null;
  restartUnit?: boolean;
  systemdUnits?: DeployUnitBinding[];
  sudoPassword?: string | null;
  targetId?: string | null;
  listRemoved?: boolean;
}

export interface DeployFile {
  path: string;
  size: number;
}

export interface DeployDiff {
  targetPath: string;
  added: DeployFile[];
  changed: DeployFile[];
  removed: string[];
  unchanged: number;
  skipped: number;
  bytes: number;
  hashed: boolean;
  addedCount: number;
  changedCount: number;
  removedCount: number;
}

export interface DeployPreviewEntry {
  name: string;
  relative: string;
  kind: DeployPreviewKind;
  size: number;
  fileCount: number;
  truncated: boolean;
  children: DeployPreviewEntry[];
}

export interface DeployLocalPreview {
  root: string;
  entries: DeployPreviewEntry[];
  includedFiles: number;
  includedBytes: number;
  skipped: number;
  truncated: boolean;
}

export interface DeployRun {
  id: string;
  sessionId: string;
  label: string;
  localPath: string;
  remotePath: string;
  targetPath: string;
  release: string | null;
  status: DeployStatus;
  filesTotal: number;
  filesDone: number;
  bytesTotal: number;
  bytesDone: number;
  bytesPerSecond: number;
  added: number;
  changed: number;
  removed: number;
  unchanged: number;
  skipped: number;
  hashed: boolean;
  currentPath: string | null;
  log: string[];
  hookTerminalId: string | null;
  targetId: string | null;
  setupRan: boolean;
  failedStep: string | null;
  error: string | null;
  startedAt: string;
  finishedAt: string | null;
}

export interface DeployRelease {
  name: string;
  path: string;
  createdAt: string | null;
  isCurrent: boolean;
}

// ---- service recipes -------------------------------------------------------

export interface RecipeInfo {
  id: string;
  name: string;
  version: number;
  summary: string;
  category: string;
  ports: number[];
  configPaths: string[];
  hasInstall: boolean;
  hasUninstall: boolean;
  external: boolean;
  hasPanel: boolean;
}

export interface InstalledPackage {
  recipeId: string;
  hasPanel: boolean;
  yamlPath: string;
}

export interface ServiceProbe {
  recipeId: string;
  state: ServiceState;
  detectOutput: string;
  healthOutput: string | null;
}

export interface ServiceRun {
  id: string;
  sessionId: string;
  recipeId: string;
  recipeName: string;
  action: ServiceAction;
  status: ServiceRunStatus;
  stepIndex: number;
  stepTotal: number;
  currentStep: string | null;
  log: string[];
  error: string | null;
  startedAt: string;
  finishedAt: string | null;
}

// ---- web stack and data stores ---------------------------------------------

export interface NginxSite {
  name: string;
  enabled: boolean;
  availablePath: string;
  enabledPath: string | null;
}

export interface NginxSiteRequest {
  name: string;
  serverName: string;
  proxyPass?: string | null;
  root?: string | null;
  enable?: boolean;
  issueTls?: boolean;
  tlsEmail?: string | null;
  advancedConfig?: string | null;
}

export interface CertificateInfo {
  name: string;
  domains: string[];
  expiry: string | null;
  daysRemaining: number | null;
  certificatePath: string | null;
  privateKeyPath: string | null;
  expired: boolean;
  expiringSoon: boolean;
}

export interface UfwRule {
  number: number;
  to: string;
  action: string;
  from: string;
  ipv6: boolean;
}

export interface UfwStatus {
  active: boolean;
  defaultIncoming: string;
  defaultOutgoing: string;
  logging: string;
  rules: UfwRule[];
}

export interface UfwRuleRequest {
  action: UfwRuleAction;
  port: string;
  from?: string | null;
  comment?: string | null;
}

export interface PgDatabase {
  name: string;
  owner: string;
  sizeBytes: number;
}

export interface PgRole {
  name: string;
  canLogin: boolean;
  isSuperuser: boolean;
}

export interface PgTable {
  schema: string;
  name: string;
  kind: "table" | "view" | "materialized" | (string & {});
}

export interface PgTablePreview {
  columns: string[];
  rows: string[][];
}

export interface PgCreateDatabase {
  name: string;
  owner?: string | null;
}

export interface PgCreateRole {
  name: string;
  password?: string | null;
  canLogin?: boolean;
  createdb?: boolean;
}

export interface RedisInfo {
  version: string;
  mode: string;
  uptimeSeconds: number;
  connectedClients: number;
  usedMemoryBytes: number;
  usedMemoryHuman: string;
  maxmemoryBytes: number;
  totalKeys: number;
  role: string;
  instantaneousOpsPerSec: number;
  keyspaceHits: number;
  keyspaceMisses: number;
  raw: string;
}

export interface RedisScanResult {
  cursor: string;
  keys: string[];
}

export interface RedisKeyValue {
  key: string;
  keyType: string;
  ttl: number;
  value: string;
}

// ---- metrics ---------------------------------------------------------------

export interface CpuMetrics {
  usagePercent: number | null;
  cores: number;
  loadAverage: [number | null, number | null, number | null];
}

export interface MemoryMetrics {
  totalBytes: number;
  usedBytes: number;
  availableBytes: number;
  swapTotalBytes: number;
  swapUsedBytes: number;
}

export interface DiskMetrics {
  filesystem: string;
  mountPoint: string;
  totalBytes: number;
  usedBytes: number;
}

export interface NetworkMetrics {
  rxBytesPerSecond: number;
  txBytesPerSecond: number;
  rxTotalBytes: number;
  txTotalBytes: number;
}

export interface GpuMetrics {
  name: string;
  utilizationPercent: number | null;
  memoryUsedBytes: number;
  memoryTotalBytes: number;
  temperatureCelsius: number | null;
}

export interface DockerMetrics {
  running: number;
  total: number;
  images: number;
}

export interface MetricsSample {
  timestamp: string;
  cpu: CpuMetrics;
  memory: MemoryMetrics;
  disks: DiskMetrics[];
  network: NetworkMetrics;
  gpus: GpuMetrics[];
  uptimeSeconds: number;
  processCount: number;
  docker: DockerMetrics | null;
}

export interface MetricsEvent {
  sessionId: string;
  sample: MetricsSample;
}

export interface MetricsErrorEvent {
  sessionId: string;
  message: string;
}

export interface HistoryPoint {
  timestamp: string;
  cpuPercent: number;
  memoryUsedBytes: number;
  memoryTotalBytes: number;
  diskUsedBytes: number;
  diskTotalBytes: number;
  rxBytesPerSecond: number;
  txBytesPerSecond: number;
  load1: number;
  dockerRunning: number | null;
}

// ---- connection import -----------------------------------------------------

export interface ImportedForward {
  kind: ForwardKind;
  bindHost: string;
  bindPort: number;
  targetHost: string | null;
  targetPort: number | null;
}

export interface ImportedHost {
  alias: string;
  host: string;
  port: number;
  username: string;
  identityFile: string | null;
  privateKey: string | null;
  proxyJump: string | null;
  forwards: ImportedForward[];
  /** A proxy of the source that is not an SSH hop, left out, in words (PuTTY's SOCKS, HTTP, …); the core writes null when there is none. */
  proxyNote?: string | null;
  /** Why the address cannot be used as read (a HostName token the import cannot expand), in words; such a host is shown but not imported. The core writes null when the address is usable. */
  hostNote?: string | null;
}

export interface SessionImport {
  source: SessionImportSource;
  path: string;
  hosts: ImportedHost[];
}

/** @deprecated second name of `SessionImport`. */
export type SshConfigImport = SessionImport;
