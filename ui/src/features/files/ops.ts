// The pane's operations: each runs its commands in order, stops at the first
// failure with an error notice, and on success refreshes the listing and says so.

import { toast } from "sonner";
import { errorMessage, files, sftp } from "@/lib/ipc";
import { basename, joinPath } from "@/lib/format";
import { queryClient } from "@/lib/queryClient";
import { askConfirm, askPrompt } from "@/stores/prompts";
import type { FsEntry } from "@/types/ipc";
import { deletedNotice, deleteQuestion, modeText, parseMode, PERMISSIONS_ERROR, renameTarget } from "./logic";
import type { FileDataSource } from "./source";
import { openInEditor } from "./sessionFiles";

export const markStale = (source: FileDataSource) => queryClient.invalidateQueries({ queryKey: source.staleKey });

const fail = (err: unknown) => toast.error(errorMessage(err));

export async function newFolder(source: FileDataSource, dir: string): Promise<void> {
  const name = await askPrompt({ title: "New folder", description: dir, label: "Name", confirmLabel: "Create" });
  if (name === undefined) return;
  const trimmed = name.trim();
  try {
    await source.createDirectory(joinPath(dir, trimmed));
  } catch (err) {
    fail(err);
    return;
  }
  void markStale(source);
  toast.success(`Created ${trimmed}`);
}

export async function renameEntry(source: FileDataSource, entry: FsEntry, value: string): Promise<void> {
  const to = renameTarget(entry.path, value);
  if (!to) return;
  try {
    await source.rename(entry.path, to);
  } catch (err) {
    fail(err);
    return;
  }
  void markStale(source);
  toast.success(`Renamed to ${basename(to)}`);
}

export async function changePermissions(source: FileDataSource, entry: FsEntry): Promise<void> {
  if (!source.setPermissions) return;
  const value = await askPrompt({
    title: `Permissions for ${entry.name}`,
    description: "Octal, the way chmod takes it: 644 for a file, 755 for a directory.",
    label: "Mode",
    defaultValue: modeText(entry.permissions),
    confirmLabel: "Apply",
    validate: (v) => (parseMode(v) === null ? PERMISSIONS_ERROR : null),
  });
  if (value === undefined) return;
  const mode = parseMode(value);
  if (mode === null) return;
  try {
    await source.setPermissions(entry.path, mode);
  } catch (err) {
    fail(err);
    return;
  }
  void markStale(source);
  toast.success(`Set ${value.trim()} on ${entry.name}`);
}

/** Asks once for the whole batch; directories go recursively. */
export async function deleteEntries(source: FileDataSource, targets: FsEntry[], clearSelection: () => void): Promise<void> {
  if (targets.length === 0) return;
  const q = deleteQuestion(targets);
  const ok = await askConfirm({ ...q, confirmLabel: "Delete", destructive: true });
  if (!ok) return;
  try {
    for (const t of targets) await source.remove(t.path, t.kind === "directory");
  } catch (err) {
    fail(err);
    return;
  } finally {
    clearSelection();
  }
  void markStale(source);
  toast.success(deletedNotice(targets));
}

// ---- opening files -----------------------------------------------------------------

const TEXT_NAMES = new Set(
  "authors changelog copying dockerfile gemfile jenkinsfile license makefile procfile rakefile readme vagrantfile".split(" "),
);
const BINARY_EXT = new Set(
  "7z a ai apk avi bin bmp class db dll dmg doc docx dylib exe fig gif gz heic ico icns ipa iso jar jpeg jpg m4a mkv mov mp3 mp4 o otf pdf png ppt pptx psd rar so sqlite tar tgz ttf wasm wav webm webp woff woff2 xls xlsx zip".split(" "),
);
const TEXT_EXT = new Set(
  "bash c cc cfg cjs conf cpp cs css csv cts cxx env go graphql h hpp htm html ini java js json jsonc jsx kt kts less log lua m md mjs mts php pl properties py r rb rs rst sass scala scss sh sql svelte svg swift toml ts tsx txt vue xml yaml yml zsh".split(" "),
);

/** The text after the last dot, lower-cased; none when the only dot leads the name. */
export function extensionOf(name: string): string {
  const i = name.lastIndexOf(".");
  return i > 0 ? name.slice(i + 1).toLowerCase() : "";
}

export function kindFromName(name: string): "text" | "binary" | "unknown" {
  const lower = name.toLowerCase();
  if (TEXT_NAMES.has(lower)) return "text";
  const ext = extensionOf(name);
  if (ext) {
    if (BINARY_EXT.has(ext)) return "binary";
    if (TEXT_EXT.has(ext)) return "text";
  } else if (name.startsWith(".")) return "text";
  return "unknown";
}

export async function resolveOpenKind(name: string, sniff: () => Promise<{ text: boolean }>): Promise<"text" | "binary"> {
  const k = kindFromName(name);
  if (k !== "unknown") return k;
  try {
    return (await sniff()).text ? "text" : "binary";
  } catch {
    return "binary";
  }
}

const inFlight = new Set<string>();

export const askDiscardFor = (name: string) =>
  askConfirm({
    title: "Discard unsaved changes?",
    description: `${name} has edits that were never written to the server.`,
    confirmLabel: "Discard",
    destructive: true,
  });

/** Text opens in the editor; anything else goes to the Mac's default application. */
export async function openRemoteFile(sessionId: string, entry: { path: string; name: string }): Promise<void> {
  const key = `${sessionId}\0${entry.path}`;
  if (inFlight.has(key)) return;
  inFlight.add(key);
  try {
    const kind = await resolveOpenKind(entry.name, () => sftp.sniff(sessionId, entry.path));
    if (kind === "text") await openInEditor(sessionId, entry.path, askDiscardFor);
    else await sftp.openWith(sessionId, entry.path, null);
  } catch (err) {
    toast.error("Could not open the file", { description: errorMessage(err) });
  } finally {
    inFlight.delete(key);
  }
}

export async function openLocalFile(path: string): Promise<void> {
  try {
    await files.openWith(path, null);
  } catch (err) {
    toast.error("Could not open the file", { description: errorMessage(err) });
  }
}
