import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { toast } from "sonner";
import { ChevronDown, ChevronRight, FolderPlus, Laptop, Pencil, Plus, Server, Star, Trash2 } from "lucide-react";
import { Button } from "@/components/ui/Button";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuTrigger,
  EmptyState,
  Input,
  Placeholder,
  Spinner,
} from "@/components/ui/controls";
import { copyText } from "@/lib/clipboard";
import { cn } from "@/lib/cn";
import { errorMessage } from "@/lib/ipc";
import { formatRelative } from "@/lib/format";
import { clearDropHighlight, setDropHighlight, startPointerDrag, type Point } from "@/lib/pointerDrag";
import { askConfirm, askPrompt } from "@/stores/prompts";
import { useHydrated } from "@/stores/persist";
import { useAuthStore } from "@/features/account/persisted";
import { LOCAL_PROFILE_ID, useSessionsStore, type SessionView } from "@/stores/sessions";
import { connectToServer, openLocalSession } from "@/features/connection/connect";
import { useConnectionStore } from "@/features/connection/store";
import { deleteFolder, deleteServer, liveFolders, liveServers, newId, saveFolder, saveServer, useInventoryStore } from "./store";
import { sharedServers, useWorkspacesStore } from "@/features/workspaces/store";
import type { SharedServerView } from "@/features/workspaces/types";
import { buildGroups, buildSharedGroups, footerText, ITEM_PX, itemTops, panelItems, rowAddress, type PanelItem, type ServerGroup } from "./panelModel";
import { useRowWindow } from "@/features/files/useRowWindow";
import type { Folder, ServerProfile } from "./types";
import { vault } from "./vault";
import "./inventory.css";

export interface ServersPanelProps {
  onEdit: (profile?: ServerProfile) => void;
  /** The header's import button; the window shell puts the import feature's in. */
  importControl?: ReactNode;
}

const firstSessionOf = (profileId: string) => {
  const s = useSessionsStore.getState();
  return s.order.find((id) => s.sessions[id]?.snapshot.profileId === profileId) ?? null;
};

/** Starts a new connection; a failure becomes a toast (the row keeps the text). */
export async function startConnect(profile: ServerProfile): Promise<string | null> {
  try {
    return await connectToServer(profile);
  } catch (err) {
    toast.error(`Could not connect to ${profile.label}`, { description: errorMessage(err) });
    return null;
  }
}

function showOrConnect(profile: ServerProfile): void {
  const id = firstSessionOf(profile.id);
  if (id) useSessionsStore.getState().activate(id);
  else void startConnect(profile);
}

async function openIn(profile: ServerProfile, view: SessionView) {
  const id = firstSessionOf(profile.id) ?? (await startConnect(profile));
  if (!id) return;
  const st = useSessionsStore.getState();
  st.activate(id);
  st.setView(id, view);
}

export async function duplicateServer(profile: ServerProfile): Promise<ServerProfile> {
  const id = newId();
  let secretCiphertext = "";
  let warning: string | null = null;
  if (profile.secretCiphertext) {
    if (await vault.ensureUnlocked()) {
      try {
        secretCiphertext = await vault.encrypt(id, await vault.decrypt(profile.id, profile.secretCiphertext));
      } catch {
        warning = "This profile's password or key could not be read.";
      }
    } else {
      warning = "Unlock the vault and enter them again, or duplicate once it is open.";
    }
  }
  const copy = saveServer({
    id,
    label: `${profile.label} copy`,
    host: profile.host,
    port: profile.port,
    username: profile.username,
    authMethod: profile.authMethod,
    folder: profile.folder,
    jumpHost: profile.jumpHost,
    tags: [...(profile.tags ?? [])],
    color: profile.color,
    notes: profile.notes,
    startPath: profile.startPath,
    options: structuredClone(profile.options ?? {}),
    secretCiphertext,
  });
  if (warning) toast.warning("The copy was made without credentials", { description: warning });
  toast.success(`Duplicated ${profile.label}`);
  return copy;
}

async function confirmDeleteServer(profile: ServerProfile) {
  const ok = await askConfirm({
    title: `Delete ${profile.label}?`,
    description: `${profile.username}@${profile.host} and its saved credentials are removed from every device you sync with.`,
    confirmLabel: "Delete",
    destructive: true,
  });
  if (ok) deleteServer(profile.id);
}

export async function newFolder() {
  const name = await askPrompt({ title: "New folder", label: "Folder name", placeholder: "Production", confirmLabel: "Create" });
  if (name?.trim()) saveFolder({ name: name.trim() });
}

async function renameFolder(f: Folder) {
  const name = await askPrompt({ title: `Rename “${f.name}”`, label: "Folder name", defaultValue: f.name, confirmLabel: "Rename" });
  if (name?.trim()) saveFolder({ id: f.id, name: name.trim() });
}

async function confirmDeleteFolder(f: Folder, inside: number) {
  const ok = await askConfirm({
    title: `Delete the folder “${f.name}”?`,
    description: inside ? `The ${inside === 1 ? "server" : `${inside} servers`} inside stay in the inventory, ungrouped.` : undefined,
    confirmLabel: "Delete folder",
    destructive: true,
  });
  if (ok) deleteFolder(f.id);
}

/** The group under the pointer that takes a dropped server: a folder or the ungrouped list. */
function dropGroupAt(p: Point): HTMLElement | null {
  const el = document.elementFromPoint(p.x, p.y);
  return (el?.closest("[data-drop-folder]") as HTMLElement | null) ?? null;
}

function dragServer(profile: ServerProfile, e: ReactPointerEvent<HTMLElement>, address: string) {
  if ((e.target as Element).closest("button, input, textarea")) return;
  startPointerDrag({
    press: { button: e.button, pointerId: e.pointerId, clientX: e.clientX, clientY: e.clientY, target: e.target },
    ghost: { kind: "server", title: profile.label, subtitle: address },
    onMove: (p) => setDropHighlight(dropGroupAt(p)),
    onDrop: (p) => {
      clearDropHighlight();
      const group = dropGroupAt(p);
      if (!group) return;
      const folder = group.dataset.dropFolder || null;
      if (folder !== (profile.folder ?? null)) saveServer({ id: profile.id, folder });
    },
    onTap: () => showOrConnect(profile),
    onDoubleTap: () => void startConnect(profile),
  });
}

// A row draws again only when its record changes: a sync that stores thousands of unchanged records
// must not redraw every row of the panel.
const ServerRow = memo(function ServerRow({ profile, onEdit }: { profile: ServerProfile; onEdit: (p: ServerProfile) => void }) {
  const connecting = useConnectionStore((s) => s.connecting.includes(profile.id));
  const error = useConnectionStore((s) => s.errors[profile.id]);
  const connected = useSessionsStore((s) => s.order.some((id) => s.sessions[id]?.snapshot.profileId === profile.id));
  const address = rowAddress(profile);
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter") {
      e.preventDefault();
      showOrConnect(profile);
    }
  };
  return (
    <ContextMenu>
      <ContextMenuTrigger asChild>
        <div
          className="k-server-row"
          role="button"
          tabIndex={0}
          data-testid={`server-row-${profile.id}`}
          onPointerDown={(e) => dragServer(profile, e, address)}
          onKeyDown={onKey}
        >
          <span className={cn("k-server-icon", connected && "k-connected")}>
            {connecting ? <Spinner size={14} /> : <Server size={14} />}
          </span>
          <span className="k-server-text">
            <span className="k-server-label">
              {profile.label}
              {profile.isFavorite ? <Star size={11} className="k-star" aria-label="Favourite" /> : null}
            </span>
            {error && !connecting ? (
              <span className="k-server-sub k-server-error" title={error}>
                {error}
              </span>
            ) : (
              <span className="k-server-sub">{address}</span>
            )}
          </span>
          {connected ? <span className="k-dot-online" aria-label="Connected" /> : null}
          <Button
            size="sm"
            variant="ghost"
            className="k-server-connect"
            onClick={(e) => {
              e.stopPropagation();
              void startConnect(profile);
            }}
          >
            {connected ? "New session" : "Connect"}
          </Button>
        </div>
      </ContextMenuTrigger>
      <ContextMenuContent>
        <ContextMenuItem onSelect={() => showOrConnect(profile)}>{connected ? "Focus session" : "Connect"}</ContextMenuItem>
        {connected ? <ContextMenuItem onSelect={() => void startConnect(profile)}>New session</ContextMenuItem> : null}
        <ContextMenuItem onSelect={() => void openIn(profile, "services")}>Services</ContextMenuItem>
        <ContextMenuItem onSelect={() => void openIn(profile, "monitor")}>Monitor</ContextMenuItem>
        <ContextMenuItem onSelect={() => onEdit(profile)}>Edit</ContextMenuItem>
        <ContextMenuItem onSelect={() => void duplicateServer(profile)}>Duplicate</ContextMenuItem>
        <ContextMenuItem onSelect={() => void copyText(address, "Address copied")}>Copy address</ContextMenuItem>
        <ContextMenuItem onSelect={() => saveServer({ id: profile.id, isFavorite: !profile.isFavorite })}>
          {profile.isFavorite ? "Remove from favourites" : "Add to favourites"}
        </ContextMenuItem>
        <ContextMenuSeparator />
        <ContextMenuItem destructive onSelect={() => void confirmDeleteServer(profile)}>
          Delete
        </ContextMenuItem>
      </ContextMenuContent>
    </ContextMenu>
  );
});

/** A server shared with the user through a workspace: no menu, no drag; a click shows or connects. */
function SharedServerRow({ profile }: { profile: SharedServerView }) {
  const connecting = useConnectionStore((s) => s.connecting.includes(profile.id));
  const error = useConnectionStore((s) => s.errors[profile.id]);
  const connected = useSessionsStore((s) => s.order.some((id) => s.sessions[id]?.snapshot.profileId === profile.id));
  return (
    <div
      className="k-server-row"
      role="button"
      tabIndex={0}
      data-testid={`shared-row-${profile.id}`}
      onClick={() => showOrConnect(profile)}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          showOrConnect(profile);
        }
      }}
    >
      <span className={cn("k-server-icon", connected && "k-connected")}>{connecting ? <Spinner size={14} /> : <Server size={14} />}</span>
      <span className="k-server-text">
        <span className="k-server-label">{profile.label}</span>
        {error && !connecting ? (
          <span className="k-server-sub k-server-error" title={error}>
            {error}
          </span>
        ) : (
          <span className="k-server-sub">{`${rowAddress(profile)} · ${profile.workspaceName}`}</span>
        )}
      </span>
      {connected ? <span className="k-dot-online" aria-label="Connected" /> : null}
    </div>
  );
}

/** A group's header: the toggle that folds its rows away, and a folder's rename and delete buttons. */
function GroupHeader({ group, folder, open, onToggle }: { group: ServerGroup; folder?: Folder; open: boolean; onToggle: (key: string) => void }) {
  return (
    <div className="k-server-group-header">
      <button type="button" className="k-server-group-toggle" onClick={() => onToggle(group.key)} aria-expanded={open}>
        {open ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
        <span>{group.title}</span>
        {group.kind === "folder" ? <span className="k-server-group-count">{group.servers.length}</span> : null}
      </button>
      {folder ? (
        <span className="k-server-group-actions">
          <Button size="icon-sm" variant="ghost" aria-label="Rename folder" title="Rename folder" onClick={() => void renameFolder(folder)}>
            <Pencil size={12} />
          </Button>
          <Button
            size="icon-sm"
            variant="ghost"
            aria-label="Delete folder"
            title="Delete folder"
            onClick={() => void confirmDeleteFolder(folder, liveServers().filter((s) => s.folder === folder.id).length)}
          >
            <Trash2 size={12} />
          </Button>
        </span>
      ) : null}
    </div>
  );
}

function LocalRow() {
  const localOpen = useSessionsStore((s) => s.order.some((id) => s.sessions[id]?.snapshot.profileId === LOCAL_PROFILE_ID));
  const openLocal = () =>
    openLocalSession().catch((err) => toast.error("Could not open a local terminal", { description: errorMessage(err) }));
  return (
    <div
      className="k-server-row"
      role="button"
      tabIndex={0}
      data-testid="server-row-local"
      onClick={() => void openLocal()}
      onKeyDown={(e) => {
        if (e.key === "Enter") void openLocal();
      }}
    >
      <span className={cn("k-server-icon", localOpen && "k-connected")}>
        <Laptop size={14} />
      </span>
      <span className="k-server-text">
        <span className="k-server-label">This computer</span>
        <span className="k-server-sub">Local shell, no SSH</span>
      </span>
      {localOpen ? <span className="k-dot-online" aria-label="Connected" /> : null}
    </div>
  );
}

/** The lines a group shows in the window, in the section that takes a server dropped on any of them. */
function GroupRun({ group, children }: { group: ServerGroup; children: ReactNode }) {
  return (
    <section
      className="k-server-group"
      data-testid={`group-${group.key}`}
      data-drop-folder={group.kind === "favourites" || group.kind === "shared" ? undefined : (group.folderId ?? "")}
    >
      {children}
    </section>
  );
}

/** The focusable line (a row, or a header's toggle) of an item, found by its key. */
const focusTarget = (list: HTMLElement, key: string): HTMLElement | null => {
  const line = list.querySelector<HTMLElement>(`[data-item="${CSS.escape(key)}"]`);
  return line?.matches("[tabindex]") ? line : (line?.querySelector<HTMLElement>("[tabindex], button") ?? null);
};

const NAV_KEYS = new Set(["ArrowDown", "ArrowUp", "Home", "End"]);

export function ServersPanel({ onEdit, importControl }: ServersPanelProps) {
  const [search, setSearch] = useState("");
  // The rows keep one edit handler whatever the parent passes, so they are not redrawn for it.
  const editRef = useRef(onEdit);
  editRef.current = onEdit;
  const edit = useCallback((p?: ServerProfile) => editRef.current(p), []);
  const loaded = useHydrated(useInventoryStore);
  const serversMap = useInventoryStore((s) => s.servers);
  const foldersMap = useInventoryStore((s) => s.folders);
  const lastSyncAt = useInventoryStore((s) => s.lastSyncAt);
  const signedIn = useAuthStore((s) => !!s.tokens);
  const servers = useMemo(() => liveServers({ ...useInventoryStore.getState(), servers: serversMap }), [serversMap]);
  const folders = useMemo(() => liveFolders({ ...useInventoryStore.getState(), folders: foldersMap }), [foldersMap]);
  const folderById = useMemo(() => new Map(folders.map((f) => [f.id, f])), [folders]);
  const inventories = useWorkspacesStore((s) => s.inventories);
  // sharedServers() is worked out again only when the inventories or the servers change.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const shared = useMemo(() => sharedServers(), [inventories, serversMap]);
  const groups = useMemo(() => {
    const own = new Set(servers.map((x) => x.id));
    const folderName = (wid: string, fid: string) => inventories[wid]?.folders.find((f) => f.id === fid)?.name ?? null;
    const sharedGroups = buildSharedGroups(shared, own, folderName, search);
    const mine = buildGroups(servers, folders, search);
    const at = mine.findIndex((g) => g.kind === "ungrouped");
    return at < 0 ? [...mine, ...sharedGroups] : [...mine.slice(0, at), ...sharedGroups, ...mine.slice(at)];
  }, [servers, folders, search, shared, inventories]);
  const foreignShared = useMemo(() => {
    const own = new Set(servers.map((x) => x.id));
    return new Set(shared.filter((x) => !own.has(x.id)).map((x) => x.id)).size;
  }, [shared, servers]);

  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => new Set());
  const toggle = useCallback(
    (key: string) =>
      setCollapsed((c) => {
        const next = new Set(c);
        if (!next.delete(key)) next.add(key);
        return next;
      }),
    [],
  );
  // Only the lines in view are drawn: an inventory of thousands would otherwise be thousands of rows to
  // draw and lay out again whenever a sync replaces its records.
  const items = useMemo(() => panelItems(groups, collapsed), [groups, collapsed]);
  const tops = useMemo(() => itemTops(items), [items]);
  const bodyRef = useRef<HTMLDivElement>(null);
  const { first, last, onScroll } = useRowWindow(bodyRef, items.length, items.length, tops);

  // A line to focus once the window draws it (a key press moved past the lines drawn).
  const [focusKey, setFocusKey] = useState<string | null>(null);
  useLayoutEffect(() => {
    if (!focusKey || !bodyRef.current) return;
    const target = focusTarget(bodyRef.current, focusKey);
    if (target) {
      target.focus();
      setFocusKey(null);
    }
  }, [focusKey, first, last]);
  const focusLine = (i: number) => {
    const body = bodyRef.current;
    const item = items[i];
    if (!body || !item) return;
    const top = tops[i]!, bottom = tops[i + 1]!;
    if (top < body.scrollTop) body.scrollTop = top;
    else if (bottom > body.scrollTop + body.clientHeight) body.scrollTop = bottom - body.clientHeight;
    const target = focusTarget(body, item.key);
    if (target) target.focus();
    else setFocusKey(item.key);
  };
  // Up and down move between the lines (rows and group headers), Home and End to either end.
  const onListKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (!NAV_KEYS.has(e.key) || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const line = (e.target as HTMLElement).closest<HTMLElement>("[data-item]");
    const at = line ? items.findIndex((it) => it.key === line.dataset.item) : -1;
    if (at < 0) return;
    e.preventDefault();
    const step = e.key === "ArrowDown" || e.key === "Home" ? 1 : -1;
    let i = e.key === "Home" ? 0 : e.key === "End" ? items.length - 1 : at + step;
    while (items[i]?.kind === "empty") i += step;
    if (i >= 0 && i < items.length) focusLine(i);
  };

  const line = (it: PanelItem): ReactNode => {
    const style = { height: ITEM_PX[it.kind] };
    switch (it.kind) {
      case "local":
        return (
          <div key={it.key} data-item={it.key} className="k-panel-line" style={style}>
            <LocalRow />
          </div>
        );
      case "header":
        return (
          <div key={it.key} data-item={it.key} className="k-panel-line k-panel-header" style={style}>
            <GroupHeader
              group={it.group}
              folder={it.group.folderId ? folderById.get(it.group.folderId) : undefined}
              open={!collapsed.has(it.group.key)}
              onToggle={toggle}
            />
          </div>
        );
      case "server":
        return (
          <div key={it.key} data-item={it.key} className="k-panel-line" style={style}>
            {it.group.kind === "shared" ? <SharedServerRow profile={it.server as SharedServerView} /> : <ServerRow profile={it.server} onEdit={edit} />}
          </div>
        );
      case "empty":
        return (
          <div key={it.key} data-item={it.key} className="k-panel-line k-server-group-empty" style={style}>
            {it.group.emptyText}
          </div>
        );
    }
  };
  // The drawn lines, each group's in a section of its own (a server dropped on any of them lands there).
  const drawn: ReactNode[] = [];
  for (let i = first; i < last; ) {
    const it = items[i]!;
    if (it.kind === "local") {
      drawn.push(line(it));
      i++;
      continue;
    }
    const lines: ReactNode[] = [];
    for (; i < last; i++) {
      const next = items[i]!;
      if (next.kind === "local" || next.group !== it.group) break;
      lines.push(line(next));
    }
    drawn.push(
      <GroupRun key={it.group.key} group={it.group}>
        {lines}
      </GroupRun>,
    );
  }

  return (
    <div className="k-servers-panel" data-testid="servers-panel">
      <div className="k-servers-header">
        <Input placeholder="Search servers" value={search} onChange={(e) => setSearch(e.target.value)} aria-label="Search servers" data-testid="servers-search" />
        <div className="k-servers-actions">
          {importControl}
          <Button size="icon-sm" variant="ghost" aria-label="New folder" title="New folder" onClick={() => void newFolder()}>
            <FolderPlus size={14} />
          </Button>
          <Button size="icon-sm" variant="ghost" aria-label="New server" title="New server" onClick={() => onEdit()} data-testid="servers-new">
            <Plus size={14} />
          </Button>
        </div>
      </div>
      <div className="k-servers-body" ref={bodyRef} onScroll={onScroll} onKeyDown={onListKey}>
        {!loaded || (servers.length === 0 && foreignShared === 0) ? (
          <>
            <LocalRow />
            {!loaded ? (
              <Placeholder rows={4} />
            ) : (
              <EmptyState
                icon={<Server size={20} />}
                title="No servers yet"
                description="Add your first Ubuntu box to open a shell and browse its files side by side."
                action={
                  <Button variant="primary" onClick={() => onEdit()}>
                    Add server
                  </Button>
                }
              />
            )}
          </>
        ) : (
          <div className="k-servers-list" style={{ height: tops[items.length] }}>
            <div className="k-servers-window" style={{ top: tops[first] }}>
              {drawn}
            </div>
          </div>
        )}
      </div>
      <div
        className="k-servers-footer"
        title={signedIn ? undefined : "This inventory lives on this computer. Sign in to have it on your other devices too."}
        data-testid="servers-footer"
      >
        {footerText(servers.length + foreignShared, foreignShared, signedIn, lastSyncAt ? formatRelative(lastSyncAt) : null)}
      </div>
    </div>
  );
}
