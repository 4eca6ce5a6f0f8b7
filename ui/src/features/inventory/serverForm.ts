// The server dialog's form: how its texts become a profile, kept apart from
// the view so the parsing rules can be tested on their own.

import type { AuthMethod, ServerOptions, ServerProfile, ServerSecret } from "./types";

export interface ServerForm {
  label: string;
  host: string;
  port: string;
  username: string;
  authMethod: AuthMethod;
  password: string;
  identityPath: string;
  privateKey: string;
  passphrase: string;
  sudoPassword: string;
  folder: string | null;
  jumpHost: string | null;
  startPath: string;
  tags: string;
  notes: string;
  isFavorite: boolean;
  keepalive: string;
  connectTimeout: string;
  metricsInterval: string;
  startupCommands: string;
  environment: string;
  autoReconnect: boolean;
}

export function formFromProfile(p: ServerProfile | undefined, secret: ServerSecret | null): ServerForm {
  const o: ServerOptions = p?.options ?? {};
  const num = (v: unknown) => (typeof v === "number" ? String(v) : "");
  return {
    label: p?.label ?? "",
    host: p?.host ?? "",
    port: p ? String(p.port) : "22",
    username: p?.username ?? "root",
    authMethod: p?.authMethod ?? "password",
    password: secret?.password ?? "",
    identityPath: secret?.identityPath ?? "",
    privateKey: secret?.privateKey ?? "",
    passphrase: secret?.passphrase ?? "",
    sudoPassword: secret?.sudoPassword ?? "",
    folder: p?.folder ?? null,
    jumpHost: p?.jumpHost ?? null,
    startPath: p?.startPath ?? "",
    tags: (p?.tags ?? []).join(", "),
    notes: p?.notes ?? "",
    isFavorite: p?.isFavorite ?? false,
    keepalive: num(o.keepalive_seconds),
    connectTimeout: num(o.connect_timeout_seconds),
    metricsInterval: num(o.metrics_interval_ms),
    startupCommands: (o.startup_commands ?? []).join("\n"),
    environment: Object.entries(o.environment ?? {})
      .map(([k, v]) => `${k}=${v}`)
      .join("\n"),
    autoReconnect: o.auto_reconnect !== false,
  };
}

export const PORT_RANGE_MESSAGE = "The port must be a number from 1 to 65535.";

/**
 * The port from its text: leading digits count, and a text without any is
 * the default 22. A number outside 1–65535 is refused rather than stored,
 * because no connect to it could ever work.
 */
export function parsePort(text: string): { port: number } | { error: string } {
  const m = /^\s*(\d+)/.exec(text);
  if (!m) return { port: 22 };
  const n = Number(m[1]);
  if (n < 1 || n > 65535) return { error: PORT_RANGE_MESSAGE };
  return { port: n };
}

/** A positive integer from its text (leading digits count), or undefined. */
export function positiveInt(text: string): number | undefined {
  const m = /^\s*(\d+)/.exec(text);
  const n = m ? Number(m[1]) : NaN;
  return Number.isSafeInteger(n) && n > 0 ? n : undefined;
}

export function parseEnvironment(text: string): Record<string, string> {
  const env: Record<string, string> = {};
  for (const raw of text.split("\n")) {
    const line = raw.trim();
    if (!line || line.startsWith("#")) continue;
    const eq = line.indexOf("=");
    if (eq <= 0) continue;
    const name = line.slice(0, eq).trim();
    if (!name) continue;
    env[name] = line.slice(eq + 1).trim();
  }
  return env;
}

export function buildOptions(existing: ServerOptions | undefined, f: ServerForm): ServerOptions {
  const o: ServerOptions = { ...(existing ?? {}) };
  const setNum = (key: "keepalive_seconds" | "connect_timeout_seconds" | "metrics_interval_ms", text: string) => {
    const n = positiveInt(text);
    if (n === undefined) delete o[key];
    else o[key] = n;
  };
  setNum("keepalive_seconds", f.keepalive);
  setNum("connect_timeout_seconds", f.connectTimeout);
  setNum("metrics_interval_ms", f.metricsInterval);
  const commands = f.startupCommands.split("\n").map((l) => l.trim()).filter(Boolean);
  if (commands.length) o.startup_commands = commands;
  else delete o.startup_commands;
  const env = parseEnvironment(f.environment);
  if (Object.keys(env).length) o.environment = env;
  else delete o.environment;
  o.auto_reconnect = f.autoReconnect;
  return o;
}

/** The secret from the fields of the chosen method only (the sudo password for every method). */
export function gatherSecret(f: ServerForm): ServerSecret {
  const s: ServerSecret = {};
  if (f.authMethod === "password" && f.password) s.password = f.password;
  if (f.authMethod === "private_key") {
    if (f.privateKey) s.privateKey = f.privateKey;
    if (f.identityPath.trim()) s.identityPath = f.identityPath.trim();
    if (f.passphrase) s.passphrase = f.passphrase;
  }
  if (f.sudoPassword) s.sudoPassword = f.sudoPassword;
  return s;
}

export const splitTags = (text: string): string[] => text.split(",").map((t) => t.trim()).filter(Boolean);
