// Runtime mirrors of a sample of the record contract, tied to the TypeScript
// types so a key added to or dropped from a type breaks the build here.

import type {
  CoreError,
  ExecOutput,
  ForwardTunnel,
  KnownHostRecord,
  RemoteEnvironment,
  SessionSnapshot,
  TransferJob,
  DeployRun,
  ServiceRun,
} from "@/types/ipc";

export type Tag = "string" | "number" | "boolean" | "array" | "object" | "string?" | "number?" | "object?";
export type Shape = Record<string, Tag>;

const shapeOf =
  <T>() =>
  <S extends { [K in keyof T]-?: Tag }>(s: S & Record<Exclude<keyof S, keyof T>, never>): Shape =>
    s;

export const SHAPES = {
  CoreError: shapeOf<CoreError>()({ kind: "string", message: "string", data: "object?" }),
  SessionSnapshot: shapeOf<SessionSnapshot>()({
    id: "string",
    profileId: "string?",
    host: "string",
    port: "number",
    username: "string",
    banner: "string?",
    connectedAt: "string",
    jumpCount: "number",
    environment: "object",
  }),
  RemoteEnvironment: shapeOf<RemoteEnvironment>()({
    hostname: "string",
    os: "string",
    kernel: "string",
    homeDir: "string",
    shell: "string",
    cpuCores: "number",
  }),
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
};

function tagOf(v: unknown): string {
  if (v === null) return "null";
  if (Array.isArray(v)) return "array";
  return typeof v;
}

/**
 * Problems of a value against a shape: missing or extra keys, wrong types.
 * With `ordered`, the keys must also come in the shape's order (records the
 * core writes keep the contract's order).
 */
export function shapeProblems(value: unknown, shape: Shape, ordered = true): string[] {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return [`not an object: ${tagOf(value)}`];
  const problems: string[] = [];
  const keys = Object.keys(value);
  const want = Object.keys(shape);
  for (const k of want) if (!keys.includes(k)) problems.push(`missing ${k}`);
  for (const k of keys) if (!want.includes(k)) problems.push(`unexpected ${k}`);
  if (ordered && problems.length === 0 && keys.join(",") !== want.join(",")) problems.push(`key order ${keys.join(",")}`);
  for (const [k, tag] of Object.entries(shape)) {
    if (!keys.includes(k)) continue;
    const v = (value as Record<string, unknown>)[k];
    const nullable = tag.endsWith("?");
    const base = tag.replace("?", "");
    const t = tagOf(v);
    if (t === "null" ? !nullable : t !== base) problems.push(`${k}: ${t}, expected ${tag}`);
  }
  return problems;
}
