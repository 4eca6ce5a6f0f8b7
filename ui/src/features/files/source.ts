// One data source per pane side. The panes and the editor talk only to this
// interface, so the local disk and a server (and a scripted core in tests)
// are interchangeable.

import { local, sftp } from "@/lib/ipc";
import { SessionMap } from "@/stores/sessionScope";
import type { DirectoryListing, FileStat } from "@/types/ipc";

export type PaneSide = "local" | "remote";

/** A text file as read: `invalidUtf8` means some bytes were replaced while decoding. */
export interface TextRead {
  text: string;
  invalidUtf8: boolean;
}

export interface FileDataSource {
  side: PaneSide;
  sessionId: string | null;
  /** The listing cache key of a path, shared with the event bridge. */
  listKey: (path: string) => readonly unknown[];
  /** The prefix that marks every listing of this side stale. */
  staleKey: readonly unknown[];
  list: (path: string) => Promise<DirectoryListing>;
  createDirectory: (path: string) => Promise<unknown>;
  rename: (from: string, to: string) => Promise<unknown>;
  copy: (from: string, to: string) => Promise<unknown>;
  remove: (path: string, recursive: boolean) => Promise<unknown>;
  /** Absent where the side offers no permissions item. */
  setPermissions?: (path: string, mode: number) => Promise<unknown>;
  readText: (path: string) => Promise<TextRead>;
  writeText: (path: string, contents: string) => Promise<unknown>;
  /** Absent where the side cannot report size and time of one path. */
  stat?: (path: string) => Promise<FileStat>;
}

/**
 * A read answers either the record or, from an older core, a bare string. A
 * bare string cannot tell us whether bytes were replaced, so one that holds
 * U+FFFD is treated as replaced: saving it back could destroy the original bytes.
 */
export function toTextRead(value: unknown): TextRead {
  if (typeof value === "string") return { text: value, invalidUtf8: value.includes("\uFFFD") };
  const v = (value ?? {}) as { text?: unknown; invalidUtf8?: unknown };
  const text = typeof v.text === "string" ? v.text : "";
  return { text, invalidUtf8: v.invalidUtf8 === true || (typeof v.invalidUtf8 !== "boolean" && text.includes("\uFFFD")) };
}

export const localSource: FileDataSource = {
  side: "local",
  sessionId: null,
  listKey: (path) => ["local", path],
  staleKey: ["local"],
  list: (path) => local.list(path),
  createDirectory: (path) => local.createDirectory(path),
  rename: (from, to) => local.rename(from, to),
  copy: (from, to) => local.copy(from, to),
  remove: (path, recursive) => local.remove(path, recursive),
  readText: async (path) => toTextRead(await local.readText(path)),
  writeText: (path, contents) => local.writeText(path, contents),
};

// A source is bound to its session id; a re-keyed tab gets a new one.
const remoteSources = new SessionMap<FileDataSource>("remote file sources");

export function remoteSource(sessionId: string): FileDataSource {
  let s = remoteSources.get(sessionId);
  if (!s) {
    s = {
      side: "remote",
      sessionId,
      listKey: (path) => ["sftp", sessionId, path],
      staleKey: ["sftp", sessionId],
      list: (path) => sftp.list(sessionId, path),
      createDirectory: (path) => sftp.createDirectory(sessionId, path),
      rename: (from, to) => sftp.rename(sessionId, from, to),
      copy: (from, to) => sftp.copy(sessionId, from, to),
      remove: (path, recursive) => sftp.remove(sessionId, path, recursive),
      setPermissions: (path, mode) => sftp.setPermissions(sessionId, path, mode),
      readText: async (path) => toTextRead(await sftp.readFile(sessionId, path)),
      writeText: (path, contents) => sftp.writeFile(sessionId, path, contents),
      stat: (path) => sftp.stat(sessionId, path),
    };
    remoteSources.set(sessionId, s);
  }
  return s;
}

export function sourceFor(side: PaneSide, sessionId: string): FileDataSource {
  return side === "local" ? localSource : remoteSource(sessionId);
}

/** A search under `root` on the server: names, or with `contents` the files' text. */
export const searchRemote = (...args: Parameters<typeof sftp.search>) => sftp.search(...args);
