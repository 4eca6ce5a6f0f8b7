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

export type GroupKind = "favourites" | "folder" | "ungrouped";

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

export function footerText(count: number, shared: number, signedIn: boolean, syncedAgo: string | null): string {
  let t = `${count} ${count === 1 ? "server" : "servers"}`;
  if (shared > 0) t += ` · ${shared} shared`;
  t += signedIn ? ` · synced ${syncedAgo ?? "never"}` : " · this device only";
  return t;
}
