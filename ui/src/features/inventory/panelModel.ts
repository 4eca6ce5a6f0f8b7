// What the servers panel shows, as pure functions of the inventory.

import type { Folder, ServerProfile } from "./types";

/** The address as rows and "Copy address" show it: the port only when it is not 22. */
export const rowAddress = (s: Pick<ServerProfile, "username" | "host" | "port">): string =>
  `${s.username}@${s.host}${s.port !== 22 ? `:${s.port}` : ""}`;

export function matchesSearch(s: ServerProfile, text: string): boolean {
  const q = text.trim().toLowerCase();
  if (!q) return true;
  return [s.label, s.host, s.username, ...(s.tags ?? [])].some((f) => (f ?? "").toLowerCase().includes(q));
}

export type GroupKind = "favourites" | "folder" | "shared" | "ungrouped";

export interface ServerGroup {
  key: string;
  kind: GroupKind;
  title: string;
  folderId: string | null;
  servers: ServerProfile[];
  /** Shown when the group has no servers; null hides an empty group. */
  emptyText: string | null;
}

export function buildGroups(servers: ServerProfile[], folders: Folder[], search: string): ServerGroup[] {
  const visible = servers.filter((s) => matchesSearch(s, search));
  const searching = search.trim() !== "";
  const groups: ServerGroup[] = [];
  const favourites = visible.filter((s) => s.isFavorite);
  if (favourites.length) {
    groups.push({ key: "favourites", kind: "favourites", title: "Favourites", folderId: null, servers: favourites, emptyText: null });
  }
  const folderIds = new Set(folders.map((f) => f.id));
  for (const f of folders) {
    const inside = visible.filter((s) => s.folder === f.id);
    if (searching && inside.length === 0) continue;
    groups.push({ key: `folder:${f.id}`, kind: "folder", title: f.name, folderId: f.id, servers: inside, emptyText: "Drop a server here" });
  }
  // A server whose folder is gone counts as ungrouped.
  const loose = visible.filter((s) => !s.folder || !folderIds.has(s.folder));
  if (folders.length || loose.length) {
    groups.push({
      key: "ungrouped",
      kind: "ungrouped",
      title: folders.length ? "Ungrouped" : "Servers",
      folderId: null,
      servers: loose,
      emptyText: "Drop a server here to ungroup it.",
    });
  }
  return groups;
}

/** What the panel needs of a server shared through a workspace. */
export interface SharedServerLike extends ServerProfile {
  workspaceId: string;
  workspaceName: string;
}

/**
 * Servers of the user's workspaces that are not the user's own, grouped by workspace and workspace folder
 * in order of first appearance; `folderName` names a workspace's folder (null when it has none of that id).
 */
export function buildSharedGroups<T extends SharedServerLike>(
  shared: T[],
  ownIds: ReadonlySet<string>,
  folderName: (workspaceId: string, folderId: string) => string | null,
  search: string,
): (Omit<ServerGroup, "servers"> & { servers: T[] })[] {
  const groups = new Map<string, Omit<ServerGroup, "servers"> & { servers: T[] }>();
  for (const s of shared) {
    if (ownIds.has(s.id) || !matchesSearch(s, search)) continue;
    const name = s.folder ? folderName(s.workspaceId, s.folder) : null;
    const key = `shared:${s.workspaceId}:${name !== null ? s.folder : ""}`;
    let g = groups.get(key);
    if (!g) {
      g = { key, kind: "shared", title: name ?? s.workspaceName, folderId: null, servers: [], emptyText: null };
      groups.set(key, g);
    }
    if (!g.servers.some((x) => x.id === s.id)) g.servers.push(s);
  }
  return [...groups.values()];
}

export function footerText(count: number, shared: number, signedIn: boolean, syncedAgo: string | null): string {
  let t = `${count} ${count === 1 ? "server" : "servers"}`;
  if (shared > 0) t += ` · ${shared} shared`;
  t += signedIn ? ` · synced ${syncedAgo ?? "never"}` : " · this device only";
  return t;
}
