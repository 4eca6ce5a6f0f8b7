// What a tool call's card shows: the command with its output, the file read, a JSON result or the
// line diff of a write, built from the call's name, arguments and result.

import { isObj } from "@/lib/guards";
import { applySearchReplace, lineDiff, type DiffRow } from "./diff";

export type ToolPreviewKind = "command" | "diff" | "file" | "json" | "text";

/** A type rather than an interface, so a preview fits the chats' open stored record. */
export type ToolPreview = {
  kind: ToolPreviewKind;
  title: string;
  path?: string;
  subtitle?: string;
  command?: string;
  stdout?: string;
  stderr?: string;
  exitCode?: number | null;
  content?: string;
  diff?: DiffRow[];
  added?: number;
  removed?: number;
  truncated?: boolean;
};

export interface ToolPreviewInput {
  name: string;
  args: Record<string, unknown>;
  output: string;
  running?: boolean;
  /** The file's contents before a write or an edit; unknown when it could not be read. */
  previous?: string | null;
  stdout?: string;
  stderr?: string;
  exitCode?: number | null;
  path?: string;
}

export const PREVIEW_FIELD_LIMIT = 24_000;
export const PREVIEW_DIFF_ROWS = 400;
const CLIP_MARK = "\n…(truncated)";

const TOOL_LABELS: Record<string, string> = {
  ask_user: "Asking you",
  enable_tools: "Loading tools",
  pick_local_folder: "Picking a folder",
  pick_local_files: "Picking files",
  list_local_files: "Listing local files",
  local_read_text: "Reading a local file",
  list_remote_files: "Listing server files",
  read_remote_file: "Reading a server file",
  write_remote_file: "Writing a server file",
  edit_remote_file: "Editing a server file",
  remote_mkdir: "Creating a directory",
  remote_remove: "Deleting on the server",
  upload_paths: "Uploading",
  download_paths: "Downloading",
  remote_exec: "Running a command",
  list_servers: "Listing servers",
  list_recipes: "Listing recipes",
  list_deploy_targets: "Listing deploy targets",
  server_inspect: "Inspecting the server",
  metrics_now: "Reading metrics",
  process_list: "Listing processes",
  process_signal: "Signalling a process",
  terminal_history: "Reading shell history",
  terminal_tail: "Reading the terminal",
  app_set_view: "Switching view",
  docker_ps: "Listing containers",
  docker_logs: "Reading container logs",
  docker_action: "Changing a container",
  docker_compose: "Running compose",
  systemd_list: "Listing systemd units",
  systemd_action: "Changing a systemd unit",
  systemd_journal: "Reading the journal",
  nginx_sites: "Listing Nginx sites",
  nginx_create: "Creating an Nginx site",
  nginx_set_enabled: "Toggling an Nginx site",
  nginx_reload: "Reloading Nginx",
  nginx_read: "Reading an Nginx config",
  nginx_write: "Writing an Nginx config",
  nginx_remove: "Removing an Nginx site",
  certbot_issue: "Issuing a certificate",
  git_inspect: "Inspecting git",
  git_pull: "Pulling git",
  git_clone: "Cloning a repository",
  install_recipe: "Installing a recipe",
  create_deploy_target: "Saving a deploy target",
  deploy_start: "Starting a deploy",
  create_systemd_unit: "Creating a systemd unit",
  open_port_forward: "Opening a port forward",
  list_forwards: "Listing port forwards",
  app_connect_server: "Connecting",
};

export function toolLabel(name: string): string {
  return Object.hasOwn(TOOL_LABELS, name) ? TOOL_LABELS[name]! : name.replace(/_/g, " ");
}

const WRITE_TOOLS = new Set(["write_remote_file", "nginx_write", "edit_remote_file"]);
const READ_TOOLS = new Set(["read_remote_file", "nginx_read", "local_read_text", "terminal_tail"]);
const COMMAND_TOOLS = new Set(["docker_compose", "docker_logs", "nginx_reload", "certbot_issue", "systemd_journal"]);

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const numberArg = (v: unknown): number | null => {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (typeof v === "string" && v.trim() !== "" && Number.isFinite(Number(v))) return Number(v);
  return null;
};
const listArg = (v: unknown): string[] =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : typeof v === "string" ? v.split(/\s+/).filter(Boolean) : [];

/** The command a tool stands for, as the card shows it; empty for tools that are no command. */
function commandText(name: string, args: Record<string, unknown>): string {
  switch (name) {
    case "remote_exec":
      return text(args.command);
    case "docker_logs": {
      const id = text(args.containerId);
      return id ? `docker logs --tail ${numberArg(args.tail) ?? 120} ${id}` : "";
    }
    case "docker_compose": {
      const action = text(args.action);
      const dir = text(args.directory);
      return action ? `docker compose ${action}${dir ? ` · ${dir}` : ""}` : "";
    }
    case "systemd_journal": {
      const unit = text(args.unit);
      return unit ? `journalctl -u ${unit}` : "";
    }
    case "nginx_reload":
      return "nginx -t && nginx -s reload";
    case "certbot_issue": {
      const domains = listArg(args.domains);
      return domains.length ? `certbot --nginx${domains.map((d) => ` -d ${d}`).join("")}` : "";
    }
    default:
      return "";
  }
}

export function lastSegment(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  return trimmed.slice(Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\")) + 1);
}

function clip(value: string | undefined, p: ToolPreview): string | undefined {
  if (value === undefined || value.length <= PREVIEW_FIELD_LIMIT) return value;
  p.truncated = true;
  return value.slice(0, PREVIEW_FIELD_LIMIT) + CLIP_MARK;
}

/** Clips standard output, standard error and content, marking the preview truncated. */
function clipped(p: ToolPreview): ToolPreview {
  const out: ToolPreview = { ...p };
  for (const field of ["stdout", "stderr", "content"] as const) {
    if (out[field] !== undefined) out[field] = clip(out[field], out);
  }
  return out;
}

function diffPreview(previous: string, next: string, path: string, title: string): ToolPreview {
  const rows = lineDiff(previous, next);
  let added = 0;
  let removed = 0;
  for (const r of rows) {
    if (r.type === "add") added++;
    else if (r.type === "del") removed++;
  }
  const diffTitle = lastSegment(path) || title;
  if (added === 0 && removed === 0) return { kind: "text", title: diffTitle, subtitle: "No changes" };
  const preview: ToolPreview = {
    kind: "diff",
    title: diffTitle,
    subtitle: `+${added} −${removed}${path ? ` · ${path}` : ""}`,
    diff: rows.slice(0, PREVIEW_DIFF_ROWS),
    added,
    removed,
  };
  if (path) preview.path = path;
  if (rows.length > PREVIEW_DIFF_ROWS) preview.truncated = true;
  return preview;
}

/** The new contents a write tool produces, when they can be known. */
function nextContents(input: ToolPreviewInput): string | null {
  const { name, args } = input;
  if (name === "edit_remote_file") {
    if (typeof input.previous !== "string") return null;
    try {
      const r = applySearchReplace(input.previous, text(args.oldString), text(args.newString), args.replaceAll === true);
      return r.count > 0 ? r.next : null;
    } catch {
      return null;
    }
  }
  return typeof args.contents === "string" ? args.contents : null;
}

const EXIT_LINE = /^exit (-?\d+)$/;

export function buildToolPreview(input: ToolPreviewInput): ToolPreview {
  const { name, args, output } = input;
  const path = input.path || text(args.path) || text(args.name);
  const command = commandText(name, args);
  const title = command || lastSegment(path) || toolLabel(name);

  if (input.running) {
    if (command) return { kind: "command", title, command, ...(path ? { path } : {}) };
    if (WRITE_TOOLS.has(name)) return { kind: "diff", title, path, subtitle: path };
    if (READ_TOOLS.has(name) && path) return { kind: "file", title, path, subtitle: path };
    return { kind: "text", title };
  }
  if (output === "User declined." || output === "User cancelled.") return { kind: "text", title, subtitle: "declined" };
  if (output.startsWith("Error:")) return clipped({ kind: "text", title, content: output });

  if (WRITE_TOOLS.has(name)) {
    const next = nextContents(input);
    if (next !== null) return diffPreview(typeof input.previous === "string" ? input.previous : "", next, path, title);
  }

  if (name === "remote_exec" || input.stdout !== undefined || input.stderr !== undefined) {
    let stdout = input.stdout;
    const stderr = input.stderr ?? "";
    let exitCode = input.exitCode ?? null;
    if (stdout === undefined && input.stderr === undefined) {
      // "exit {n}" on the first line; a command with no output at all leaves only that line.
      const m = /^exit (-?\d+)(?:\n|$)/.exec(output);
      if (m) {
        exitCode = Number(m[1]);
        stdout = output.slice(m[0].length);
      } else stdout = output;
    }
    if (name === "remote_exec" || command) {
      return clipped({
        kind: "command",
        title,
        command: command || title,
        ...(path ? { path } : {}),
        stdout: stdout ?? "",
        stderr,
        exitCode,
        ...(exitCode !== null ? { subtitle: `exit ${exitCode}` } : {}),
      });
    }
  }

  if (COMMAND_TOOLS.has(name)) {
    const lines = output.split("\n");
    const found = EXIT_LINE.exec(lines[lines.length - 1]!.trim()) ?? EXIT_LINE.exec(lines[0]!.trim());
    return clipped({
      kind: "command",
      title,
      ...(command ? { command } : {}),
      stdout: output,
      stderr: "",
      exitCode: found ? Number(found[1]) : null,
      ...(command && command !== title ? { subtitle: command } : {}),
    });
  }

  if (READ_TOOLS.has(name)) return clipped({ kind: "file", title, path, subtitle: path, content: output });

  const trimmed = output.trim();
  if (trimmed.startsWith("{") || trimmed.startsWith("[")) {
    try {
      return clipped({ kind: "json", title, content: JSON.stringify(JSON.parse(trimmed), null, 2) });
    } catch {
      // not JSON after all: shown as text
    }
  }
  return clipped({ kind: "text", title, content: output });
}

/** The preview of a call that has just started; its arguments are read leniently. */
export function runningPreview(name: string, argumentsText: string): ToolPreview {
  let args: Record<string, unknown> = {};
  try {
    const v: unknown = argumentsText.trim() ? JSON.parse(argumentsText) : {};
    if (isObj(v)) args = v;
  } catch {
    // a call whose arguments do not parse still shows its label
  }
  return buildToolPreview({ name, args, output: "", running: true });
}
