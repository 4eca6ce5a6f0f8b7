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
  // One pass over the servers, not one per folder: hundreds of folders of thousands of servers.
  const byFolder = new Map<string, ServerProfile[]>(folders.map((f) => [f.id, []]));
  // A server whose folder is gone counts as ungrouped.
  const loose: ServerProfile[] = [];
  for (const s of visible) {
    const inside = s.folder ? byFolder.get(s.folder) : undefined;
    if (inside) inside.push(s);
    else loose.push(s);
  }
  for (const f of folders) {
    const inside = byFolder.get(f.id)!;
    if (searching && inside.length === 0) continue;
    groups.push({ key: `folder:${f.id}`, kind: "folder", title: f.name, folderId: f.id, servers: inside, emptyText: "Drop a server here" });
  }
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

/** One line of the panel's list: the local shell's row, a group's header, a server, a group's empty text. */
export type PanelItem =
  | { kind: "local"; key: string }
  | { kind: "header"; key: string; group: ServerGroup }
  | { kind: "server"; key: string; group: ServerGroup; server: ServerProfile }
  | { kind: "empty"; key: string; group: ServerGroup };

/** Each line's height in pixels; inventory.css draws them at these heights (the list is windowed on them). */
export const ITEM_PX: Record<PanelItem["kind"], number> = { local: 48, header: 32, server: 48, empty: 30 };

/** The panel's lines in order: the local row, then each group's header and, unless it is collapsed, its rows. */
export function panelItems(groups: ServerGroup[], collapsed: ReadonlySet<string>): PanelItem[] {
  const items: PanelItem[] = [{ kind: "local", key: "local" }];
  for (const group of groups) {
    items.push({ kind: "header", key: `header:${group.key}`, group });
    if (collapsed.has(group.key)) continue;
    for (const server of group.servers) items.push({ kind: "server", key: `server:${group.key}:${server.id}`, group, server });
    if (!group.servers.length && group.emptyText) items.push({ kind: "empty", key: `empty:${group.key}`, group });
  }
  return items;
}

/** The top of every line and, last, the list's height. */
export function itemTops(items: PanelItem[]): number[] {
  const tops = [0];
  for (const it of items) tops.push(tops[tops.length - 1]! + ITEM_PX[it.kind]);
  return tops;
}
