// Runtime mirrors of the record contract (ui/src/types/ipc.ts). Each shape is typed against its
// record: a key added to or dropped from a type, or a tag that does not fit the member's type (a
// nullable member tagged as never null, a list tagged as a record), breaks the type check here. The
// contract test holds each shape's key order to its interface and the core's real records to the
// shapes.

import type {
  AuthErrorData,
  CertificateInfo,
  CoreError,
  DeployRun,
  DirectoryListing,
  DockerContainer,
  ExecOutput,
  ForwardTunnel,
  FsEntry,
  GitDeployKey,
  GitHostKey,
  GitInspect,
  GitProbe,
  GitPullResult,
  GitRemote,
  HostKeyMismatchData,
  HostKeyUnknownData,
  CpuMetrics,
  DiskMetrics,
  DockerMetrics,
  GpuMetrics,
  HistoryPoint,
  ImportedForward,
  ImportedHost,
  InstalledPackage,
  KnownHostRecord,
  NginxSite,
  PgDatabase,
  PgRole,
  PgTable,
  PgTablePreview,
  MemoryMetrics,
  MetricsErrorEvent,
  MetricsEvent,
  MetricsSample,
  NetworkMetrics,
  ProcessInfo,
  RedisInfo,
  RedisKeyValue,
  RedisScanResult,
  RecipeInfo,
  RemoteEnvironment,
  SearchHit,
  ServiceProbe,
  ServiceRun,
  SessionImport,
  SessionSnapshot,
  SystemdUnit,
  SystemdUnitFile,
  TransferJob,
  UfwRule,
  UfwStatus,
} from "@/types/ipc";

type Scalar = "string" | "number" | "boolean" | "array" | "object";

/** A member holding a record (or, with `list`, a list of records) checked against its own shape. */
export interface Nested {
  shape: Shape;
  list?: true;
  nullable?: true;
}

/** A member's JSON type; `?` when it may be null. */
export type Tag = Scalar | `${Scalar}?` | Nested;

/**
 * "declared": the core writes the keys in the order given here, which is the interface's;
 * "sorted": in lexicographic order of the keys (the error object and its data).
 */
export type Order = "declared" | "sorted";

declare const recordType: unique symbol;

export interface Shape<T = unknown> {
  readonly keys: Readonly<Record<string, Tag>>;
  readonly order: Order;
  /** Only for the type check: the record this shape mirrors, so a nested shape must fit its member. */
  readonly [recordType]?: T;
}

type BaseTag<V> = [V] extends [string]
  ? "string"
  : [V] extends [number]
    ? "number"
    : [V] extends [boolean]
      ? "boolean"
      : [V] extends [readonly (infer E)[]]
        ? "array" | { shape: Shape<E>; list: true }
        : "object" | { shape: Shape<V> };
type NullableTag<B> = B extends Scalar ? `${B}?` : B & { nullable: true };
/** The tags a member of type V may carry. */
type TagFor<V> = null extends V ? NullableTag<BaseTag<NonNullable<V>>> : BaseTag<V>;

const shapeOf =
  <T>() =>
  <S extends { [K in keyof T]-?: TagFor<T[K]> }>(
    keys: S & Record<Exclude<keyof S, keyof T>, never>,
    order: Order = "declared",
  ): Shape<T> => ({ keys, order });

const UfwRuleShape = shapeOf<UfwRule>()({
  number: "number",
  to: "string",
  action: "string",
  from: "string",
  ipv6: "boolean",
});

const RemoteEnvironmentShape = shapeOf<RemoteEnvironment>()({
  hostname: "string",
  os: "string",
  kernel: "string",
  homeDir: "string",
  shell: "string",
  cpuCores: "number",
});

const FsEntryShape = shapeOf<FsEntry>()({
  name: "string",
  path: "string",
  kind: "string",
  sizeBytes: "number",
  modifiedAt: "number?",
  permissions: "number",
  permissionsText: "string",
  uid: "number?",
  gid: "number?",
  isHidden: "boolean",
});

const ImportedForwardShape = shapeOf<ImportedForward>()({
  kind: "string",
  bindHost: "string",
  bindPort: "number",
  targetHost: "string?",
  targetPort: "number?",
});

const GitRemoteShape = shapeOf<GitRemote>()({
  host: "string",
  owner: "string",
  repo: "string",
  httpsUrl: "string",
  sshUrl: "string",
  deployKeyUrl: "string?",
});

const GitHostKeyShape = shapeOf<GitHostKey>()({ host: "string", keyType: "string", fingerprint: "string" });

const GitInspectShape = shapeOf<GitInspect>()({
  path: "string",
  branch: "string",
  commit: "string",
  subject: "string",
  dirty: "boolean",
  ahead: "number",
  behind: "number",
});

const ImportedHostShape = shapeOf<ImportedHost>()({
  alias: "string",
  host: "string",
  port: "number",
  username: "string",
  identityFile: "string?",
  privateKey: "string?",
  proxyJump: "string?",
  forwards: { shape: ImportedForwardShape, list: true },
  proxyNote: "string?",
  hostNote: "string?",
});

const MetricsSampleShape = shapeOf<MetricsSample>()({
  timestamp: "string",
  cpu: {
    shape: shapeOf<CpuMetrics>()({ usagePercent: "number?", cores: "number", loadAverage: "array" }),
  },
  memory: {
    shape: shapeOf<MemoryMetrics>()({
      totalBytes: "number",
      usedBytes: "number",
      availableBytes: "number",
      swapTotalBytes: "number",
      swapUsedBytes: "number",
    }),
  },
  disks: {
    shape: shapeOf<DiskMetrics>()({ filesystem: "string", mountPoint: "string", totalBytes: "number", usedBytes: "number" }),
    list: true,
  },
  network: {
    shape: shapeOf<NetworkMetrics>()({
      rxBytesPerSecond: "number",
      txBytesPerSecond: "number",
      rxTotalBytes: "number",
      txTotalBytes: "number",
    }),
  },
  gpus: {
    shape: shapeOf<GpuMetrics>()({
      name: "string",
      utilizationPercent: "number?",
      memoryUsedBytes: "number",
      memoryTotalBytes: "number",
      temperatureCelsius: "number?",
    }),
    list: true,
  },
  uptimeSeconds: "number",
  processCount: "number",
  docker: { shape: shapeOf<DockerMetrics>()({ running: "number", total: "number", images: "number" }), nullable: true },
});

export const SHAPES = {
  CoreError: shapeOf<CoreError>()({ kind: "string", message: "string", data: "object?" }, "sorted"),
  AuthErrorData: shapeOf<AuthErrorData>()({ user: "string", hint: "string" }, "sorted"),
  HostKeyUnknownData: shapeOf<HostKeyUnknownData>()(
    { host: "string", port: "number", fingerprint: "string", keyType: "string" },
    "sorted",
  ),
  HostKeyMismatchData: shapeOf<HostKeyMismatchData>()(
    { host: "string", port: "number", expected: "string", received: "string", keyType: "string" },
    "sorted",
  ),
  SessionSnapshot: shapeOf<SessionSnapshot>()({
    id: "string",
    profileId: "string?",
    host: "string",
    port: "number",
    username: "string",
    banner: "string?",
    connectedAt: "string",
    jumpCount: "number",
    environment: { shape: RemoteEnvironmentShape },
  }),
  RemoteEnvironment: RemoteEnvironmentShape,
  ExecOutput: shapeOf<ExecOutput>()({ stdout: "string", stderr: "string", exitCode: "number" }),
  KnownHostRecord: shapeOf<KnownHostRecord>()({
    host: "string",
    port: "number",
    keyType: "string",
    fingerprint: "string",
    acceptedAt: "string",
  }),
  ForwardTunnel: shapeOf<ForwardTunnel>()({
    id: "string",
    sessionId: "string",
    kind: "string",
    bindHost: "string",
    bindPort: "number",
    targetHost: "string?",
    targetPort: "number?",
    status: "string",
    error: "string?",
    connections: "number",
  }),
  FsEntry: FsEntryShape,
  DirectoryListing: shapeOf<DirectoryListing>()({
    path: "string",
    entries: { shape: FsEntryShape, list: true },
  }),
  SearchHit: shapeOf<SearchHit>()({
    path: "string",
    name: "string",
    kind: "string",
    matchKind: "string",
    line: "number?",
    snippet: "string?",
  }),
  TransferJob: shapeOf<TransferJob>()({
    id: "string",
    sessionId: "string",
    profileId: "string?",
    host: "string?",
    username: "string?",
    kind: "string",
    label: "string",
    source: "string",
    destination: "string",
    status: "string",
    filesTotal: "number",
    filesDone: "number",
    skipped: "number",
    bytesTotal: "number",
    bytesDone: "number",
    bytesPerSecond: "number",
    currentPath: "string?",
    error: "string?",
    queuedAt: "string",
    finishedAt: "string?",
  }),
  RecipeInfo: shapeOf<RecipeInfo>()({
    id: "string",
    name: "string",
    version: "number",
    summary: "string",
    category: "string",
    ports: "array",
    configPaths: "array",
    hasInstall: "boolean",
    hasUninstall: "boolean",
    external: "boolean",
    hasPanel: "boolean",
  }),
  InstalledPackage: shapeOf<InstalledPackage>()({ recipeId: "string", hasPanel: "boolean", yamlPath: "string" }),
  ServiceProbe: shapeOf<ServiceProbe>()({
    recipeId: "string",
    state: "string",
    detectOutput: "string",
    healthOutput: "string?",
  }),
  ServiceRun: shapeOf<ServiceRun>()({
    id: "string",
    sessionId: "string",
    recipeId: "string",
    recipeName: "string",
    action: "string",
    status: "string",
    stepIndex: "number",
    stepTotal: "number",
    currentStep: "string?",
    log: "array",
    error: "string?",
    startedAt: "string",
    finishedAt: "string?",
  }),
  DeployRun: shapeOf<DeployRun>()({
    id: "string",
    sessionId: "string",
    label: "string",
    localPath: "string",
    remotePath: "string",
    targetPath: "string",
    release: "string?",
    status: "string",
    filesTotal: "number",
    filesDone: "number",
    bytesTotal: "number",
    bytesDone: "number",
    bytesPerSecond: "number",
    added: "number",
    changed: "number",
    removed: "number",
    unchanged: "number",
    skipped: "number",
    hashed: "boolean",
    currentPath: "string?",
    log: "array",
    hookTerminalId: "string?",
    targetId: "string?",
    setupRan: "boolean",
    failedStep: "string?",
    error: "string?",
    startedAt: "string",
    finishedAt: "string?",
  }),
  SystemdUnit: shapeOf<SystemdUnit>()({
    name: "string",
    loadState: "string",
    activeState: "string",
    subState: "string",
    description: "string",
    scope: "string",
    unitFileState: "string",
  }),
  SystemdUnitFile: shapeOf<SystemdUnitFile>()({ path: "string", contents: "string", invalidUtf8: "boolean" }),
  DockerContainer: shapeOf<DockerContainer>()({
    id: "string",
    name: "string",
    image: "string",
    status: "string",
    state: "string",
    ports: "string",
  }),
  ProcessInfo: shapeOf<ProcessInfo>()({
    pid: "number",
    user: "string",
    cpuPercent: "number",
    memPercent: "number",
    state: "string",
    elapsed: "string",
    command: "string",
  }),
  GitRemote: GitRemoteShape,
  GitProbe: shapeOf<GitProbe>()({ installed: "boolean", version: "string?" }),
  GitHostKey: GitHostKeyShape,
  GitDeployKey: shapeOf<GitDeployKey>()({
    alias: "string",
    hostAlias: "string",
    publicKey: "string",
    cloneUrl: "string",
    deployKeyUrl: "string?",
    remote: { shape: GitRemoteShape },
    hostKeys: { shape: GitHostKeyShape, list: true },
  }),
  GitInspect: GitInspectShape,
  GitPullResult: shapeOf<GitPullResult>()({ inspect: { shape: GitInspectShape }, log: "string" }),
  NginxSite: shapeOf<NginxSite>()({
    name: "string",
    enabled: "boolean",
    availablePath: "string",
    enabledPath: "string?",
  }),
  CertificateInfo: shapeOf<CertificateInfo>()({
    name: "string",
    domains: "array",
    expiry: "string?",
    daysRemaining: "number?",
    certificatePath: "string?",
    privateKeyPath: "string?",
    expired: "boolean",
    expiringSoon: "boolean",
  }),
  UfwRule: UfwRuleShape,
  UfwStatus: shapeOf<UfwStatus>()({
    active: "boolean",
    defaultIncoming: "string",
    defaultOutgoing: "string",
    logging: "string",
    rules: { shape: UfwRuleShape, list: true },
  }),
  ImportedForward: ImportedForwardShape,
  ImportedHost: ImportedHostShape,
  SessionImport: shapeOf<SessionImport>()({
    source: "string",
    path: "string",
    hosts: { shape: ImportedHostShape, list: true },
  }),
  PgDatabase: shapeOf<PgDatabase>()({ name: "string", owner: "string", sizeBytes: "number" }),
  PgRole: shapeOf<PgRole>()({ name: "string", canLogin: "boolean", isSuperuser: "boolean" }),
  PgTable: shapeOf<PgTable>()({ schema: "string", name: "string", kind: "string" }),
  PgTablePreview: shapeOf<PgTablePreview>()({ columns: "array", rows: "array" }),
  RedisInfo: shapeOf<RedisInfo>()({
    version: "string",
    mode: "string",
    uptimeSeconds: "number",
    connectedClients: "number",
    usedMemoryBytes: "number",
    usedMemoryHuman: "string",
    maxmemoryBytes: "number",
    totalKeys: "number",
    role: "string",
    instantaneousOpsPerSec: "number",
    keyspaceHits: "number",
    keyspaceMisses: "number",
    raw: "string",
  }),
  RedisScanResult: shapeOf<RedisScanResult>()({ cursor: "string", keys: "array" }),
  RedisKeyValue: shapeOf<RedisKeyValue>()({ key: "string", keyType: "string", ttl: "number", value: "string" }),
  MetricsSample: MetricsSampleShape,
  MetricsEvent: shapeOf<MetricsEvent>()({ sessionId: "string", sample: { shape: MetricsSampleShape } }),
  MetricsErrorEvent: shapeOf<MetricsErrorEvent>()({ sessionId: "string", message: "string" }),
  HistoryPoint: shapeOf<HistoryPoint>()({
    timestamp: "string",
    cpuPercent: "number",
    memoryUsedBytes: "number",
    memoryTotalBytes: "number",
    diskUsedBytes: "number",
    diskTotalBytes: "number",
    rxBytesPerSecond: "number",
    txBytesPerSecond: "number",
    load1: "number",
    dockerRunning: "number?",
  }),
};

export type RecordName = keyof typeof SHAPES;

/** The records `kavrin-ipc --dump-records` writes, one of each, from the core's serialisers. */
export const BRIDGE_RECORDS = [
  "SessionSnapshot",
  "TransferJob",
  "ForwardTunnel",
  "KnownHostRecord",
  "SearchHit",
  "FsEntry",
  "DirectoryListing",
  "ExecOutput",
  "CoreError",
  "SystemdUnit",
  "SystemdUnitFile",
  "DockerContainer",
  "ProcessInfo",
  "GitRemote",
  "GitProbe",
  "GitHostKey",
  "GitDeployKey",
  "GitInspect",
  "GitPullResult",
  "SessionImport",
  "ImportedHost",
  "ImportedForward",
  "DeployRun",
  "NginxSite",
  "CertificateInfo",
  "UfwRule",
  "UfwStatus",
  "PgDatabase",
  "PgRole",
  "PgTable",
  "PgTablePreview",
  "RedisInfo",
  "RedisScanResult",
  "RedisKeyValue",
  "MetricsSample",
  "MetricsEvent",
  "MetricsErrorEvent",
  "HistoryPoint",
  "RecipeInfo",
  "InstalledPackage",
  "ServiceProbe",
  "ServiceRun",
] as const satisfies readonly RecordName[];

/** The shape of an error's data, by kind; kinds not named here carry null. */
export const ERROR_DATA_SHAPES: Partial<Record<CoreError["kind"], Shape>> = {
  auth: SHAPES.AuthErrorData,
  host_key_unknown: SHAPES.HostKeyUnknownData,
  host_key_mismatch: SHAPES.HostKeyMismatchData,
};

function tagOf(v: unknown): string {
  if (v === null) return "null";
  if (Array.isArray(v)) return "array";
  return typeof v;
}

/**
 * Problems of a value against a shape: missing or extra keys, wrong types, and with `ordered` keys
 * out of the shape's order; nested records are checked too. Each problem names its key, with the
 * path to it from the top record (`environment.cpuCores`, `entries[0].uid`).
 */
export function shapeProblems(value: unknown, shape: Shape, ordered = true, at = ""): string[] {
  const where = (k: string) => (at ? `${at}.${k}` : k);
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    return [`${at ? `${at}: ` : ""}not an object: ${tagOf(value)}`];
  }
  const problems: string[] = [];
  const keys = Object.keys(value);
  const want = Object.keys(shape.keys);
  for (const k of want) if (!keys.includes(k)) problems.push(`missing ${where(k)}`);
  for (const k of keys) if (!want.includes(k)) problems.push(`unexpected ${where(k)}`);
  if (ordered && problems.length === 0) {
    const order = shape.order === "sorted" ? [...want].sort() : want;
    if (keys.join(",") !== order.join(",")) {
      problems.push(`${at ? `${at}: ` : ""}key order ${keys.join(",")}, expected ${order.join(",")}`);
    }
  }
  for (const [k, tag] of Object.entries(shape.keys)) {
    if (!keys.includes(k)) continue;
    const v = (value as Record<string, unknown>)[k];
    const t = tagOf(v);
    if (typeof tag === "object") {
      if (v === null) {
        if (!tag.nullable) problems.push(`${where(k)}: null, expected ${tag.list ? "a list" : "a record"}`);
      } else if (tag.list) {
        if (!Array.isArray(v)) problems.push(`${where(k)}: ${t}, expected a list`);
        else v.forEach((item, i) => problems.push(...shapeProblems(item, tag.shape, ordered, `${where(k)}[${i}]`)));
      } else {
        problems.push(...shapeProblems(v, tag.shape, ordered, where(k)));
      }
      continue;
    }
    const nullable = tag.endsWith("?");
    const base = tag.replace("?", "");
    if (t === "null" ? !nullable : t !== base) problems.push(`${where(k)}: ${t}, expected ${tag}`);
  }
  return problems;
}
