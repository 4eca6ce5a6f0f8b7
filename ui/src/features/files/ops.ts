// The pane's operations: each runs its commands in order, stops at the first
// failure with an error notice, and on success refreshes the listing and says so.

import { toast } from "sonner";
import { errorMessage, files, local, sftp, terminal, transfers } from "@/lib/ipc";
import { basename, cdCommand, isArchiveName, joinPath, parentPath } from "@/lib/format";
import { queryClient } from "@/lib/queryClient";
import { openFileDialog } from "@/lib/shell";
import { askConfirm, askPrompt } from "@/stores/prompts";
import { useSessionsStore } from "@/stores/sessions";
import type { FsEntry } from "@/types/ipc";
import { paneJobsNotice, type PaneJob } from "./dnd";
import {
  archiveNameError,
  compressDefaults,
  deletedNotice,
  deleteQuestion,
  filterDroppedPaths,
  modeText,
  newFileError,
  parseMode,
  PERMISSIONS_ERROR,
  queuedNotice,
  renameTarget,
} from "./logic";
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

/**
 * An empty file. Writing it over an existing name would empty that file, so a
 * name already in the listing is refused and the core is asked about the rest.
 */
export async function newFile(source: FileDataSource, dir: string, existing: string[]): Promise<void> {
  const name = await askPrompt({
    title: "New file",
    description: dir,
    label: "Name",
    confirmLabel: "Create",
    validate: (v) => newFileError(v, existing),
  });
  if (name === undefined) return;
  const trimmed = name.trim();
  const path = joinPath(dir, trimmed);
  try {
    if (await pathExists(source, path)) throw { kind: "invalid", message: `${trimmed} already exists.` };
    await source.writeText(path, "");
  } catch (err) {
    fail(err);
    return;
  }
  void markStale(source);
  toast.success(`Created ${trimmed}`);
}

/** Whether a name is taken, asked of the folder's listing as it is now. */
async function pathExists(source: FileDataSource, path: string): Promise<boolean> {
  const name = basename(path);
  const listing = await source.list(parentPath(path));
  return listing.entries.some((e) => e.name === name);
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

/** Asks for an application, then opens the file with it; backing out does nothing. */
async function openWithPicked(open: (app: string) => Promise<unknown>): Promise<void> {
  const app = await pickApplication();
  if (!app) return;
  try {
    await open(app);
  } catch (err) {
    toast.error("Could not open the file", { description: errorMessage(err) });
  }
}

export const openRemoteWithApp = (sessionId: string, path: string) => openWithPicked((app) => sftp.openWith(sessionId, path, app));
export const openLocalWithApp = (path: string) => openWithPicked((app) => files.openWith(path, app));

/** Applications here are desktop entries; the core launches the one chosen. */
export async function pickApplication(): Promise<string | null> {
  try {
    const picked = await openFileDialog({
      title: "Open with",
      defaultPath: "/usr/share/applications",
      filters: [{ name: "Applications", extensions: ["desktop"] }],
    });
    return typeof picked === "string" ? picked : Array.isArray(picked) ? (picked[0] ?? null) : null;
  } catch (err) {
    toast.error("Could not open the file", { description: errorMessage(err) });
    return null;
  }
}

// ---- the frame's operations -------------------------------------------------------

export const markRemoteStale = (sessionId: string) => queryClient.invalidateQueries({ queryKey: ["sftp", sessionId] });
export const markLocalStale = () => queryClient.invalidateQueries({ queryKey: ["local"] });

/** One call to the transfer queue; the notice says only that the jobs were accepted. */
async function queue(paths: string[], start: () => Promise<unknown>, failure: string): Promise<void> {
  if (paths.length === 0) return;
  try {
    await start();
  } catch (err) {
    toast.error(failure, { description: errorMessage(err) });
    return;
  }
  toast.success(queuedNotice(paths.length));
}

/** Hands local paths to the transfer queue; junk of other systems never travels. */
export function queueUploads(sessionId: string, localPaths: string[], remoteDir: string): Promise<void> {
  const paths = filterDroppedPaths(localPaths);
  return queue(paths, () => transfers.upload(sessionId, paths, remoteDir), "Could not queue the upload");
}

export async function queueDownloads(sessionId: string, remotePaths: string[], localDir: string): Promise<void> {
  if (!localDir) {
    toast.error("Open a folder in the local pane first.");
    return;
  }
  await queue(remotePaths, () => transfers.download(sessionId, remotePaths, localDir), "Could not queue the download");
}

const asList = (picked: string | string[] | null): string[] =>
  picked === null ? [] : Array.isArray(picked) ? picked : [picked];

export async function uploadFromDialog(sessionId: string, remoteDir: string, folders: boolean): Promise<void> {
  let picked: string | string[] | null;
  try {
    picked = await openFileDialog({
      title: folders ? "Upload folders to server" : "Upload files to server",
      directory: folders,
      multiple: true,
    });
  } catch (err) {
    toast.error("Could not queue the upload", { description: errorMessage(err) });
    return;
  }
  await queueUploads(sessionId, asList(picked), remoteDir);
}

export async function downloadTo(sessionId: string, entry: FsEntry): Promise<void> {
  let picked: string | string[] | null;
  try {
    picked = await openFileDialog({ title: `Save ${entry.name} into`, directory: true });
  } catch (err) {
    toast.error("Could not queue the download", { description: errorMessage(err) });
    return;
  }
  const dir = asList(picked)[0];
  if (dir) await queueDownloads(sessionId, [entry.path], dir);
}

export async function compressEntries(sessionId: string, targets: FsEntry[]): Promise<void> {
  if (targets.length === 0) return;
  const d = compressDefaults(targets);
  const value = await askPrompt({
    title: d.title,
    description: `Created in ${d.folder}.`,
    label: "Archive name",
    defaultValue: d.name,
    confirmLabel: "Create",
    validate: archiveNameError,
  });
  if (value === undefined) return;
  const name = value.trim();
  try {
    await sftp.archiveCreate(sessionId, targets.map((t) => t.path), joinPath(d.folder, name));
    toast.success(`Created ${name}`);
  } catch (err) {
    toast.error("Could not create the archive", { description: errorMessage(err) });
  }
  void markRemoteStale(sessionId);
}

export const canExtract = (entry: FsEntry) => entry.kind !== "directory" && isArchiveName(entry.name);

export async function extractHere(sessionId: string, entry: FsEntry): Promise<void> {
  try {
    await sftp.archiveExtract(sessionId, entry.path, parentPath(entry.path));
    toast.success(`Extracted ${entry.name}`);
  } catch (err) {
    toast.error("Could not extract the archive", { description: errorMessage(err) });
  }
  void markRemoteStale(sessionId);
}

/** A terminal in the row's folder (the row itself when it is one), started with a quoted cd. */
export async function openTerminalHere(sessionId: string | (() => Promise<string>), entry: FsEntry): Promise<void> {
  const dir = entry.kind === "directory" ? entry.path : parentPath(entry.path);
  const title = basename(dir) === "/" ? dir : basename(dir) || dir;
  try {
    const id = typeof sessionId === "string" ? sessionId : await sessionId();
    const terminalId = await terminal.open(id, { cols: 80, rows: 24, startupCommands: [cdCommand(dir, false)] });
    const sessions = useSessionsStore.getState();
    sessions.addTerminal(id, { id: terminalId, title, exited: false });
    sessions.setView(id, "terminal");
    sessions.activate(id);
  } catch (err) {
    toast.error("Could not open a terminal here", { description: errorMessage(err) });
  }
}

/** Moves or copies within one pane, in order; the first failure stops the rest. */
export async function runPaneJobs(source: FileDataSource, jobs: PaneJob[], copy: boolean): Promise<boolean> {
  if (jobs.length === 0) return true;
  try {
    for (const j of jobs) await (copy ? source.copy(j.from, j.to) : source.rename(j.from, j.to));
  } catch (err) {
    void markStale(source);
    fail(err);
    return false;
  }
  void markStale(source);
  toast.success(paneJobsNotice(jobs, copy));
  return true;
}

/** Files from the desktop into a local folder, one after the other. */
export async function copyIntoLocal(paths: string[], dir: string): Promise<void> {
  if (paths.length === 0) return;
  try {
    for (const p of paths) await local.copy(p, joinPath(dir, basename(p)));
  } catch (err) {
    void markLocalStale();
    fail(err);
    return;
  }
  void markLocalStale();
  toast.success(paths.length === 1 ? `Copied ${basename(paths[0])}` : `Copied ${paths.length} items`);
}

// ---- out of the window ----------------------------------------------------------

/** A local drag continues as the system's own drag. */
export async function dragLocalOut(paths: string[]): Promise<void> {
  try {
    await files.startOsDrag(paths);
  } catch (err) {
    toast.error("Could not drag to the desktop", { description: errorMessage(err) });
  }
}

export const DOWNLOAD_FOLDER_FIRST = "Download the folder first, then drag it from this computer.";

/**
 * Remote files are downloaded into the drag cache and placed on the Desktop.
 * Answers false when the drag may hand out again (a failure).
 */
export async function dragRemoteOut(sessionId: string, entries: FsEntry[], cancelled: () => boolean): Promise<boolean> {
  if (entries.some((e) => e.kind === "directory")) {
    toast(DOWNLOAD_FOLDER_FIRST);
    return true;
  }
  const id = toast.loading("Downloading to Desktop…");
  try {
    const staged = await sftp.stageDrag(sessionId, entries.map((e) => e.path));
    if (cancelled()) {
      toast.dismiss(id);
      return true;
    }
    const placed = await files.placeOnDesktop(staged);
    const label = placed.length === 1 ? basename(placed[0]) : `${placed.length} items`;
    toast.success(`Saved ${label} to Desktop`, { id });
    return true;
  } catch (err) {
    toast.error("Could not drag to the desktop", { id, description: errorMessage(err) });
    return false;
  }
}
