import { memo, useCallback, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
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
import { buildGroups, buildSharedGroups, footerText, rowAddress, type ServerGroup } from "./panelModel";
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

function Group({ group, folder, onEdit }: { group: ServerGroup; folder?: Folder; onEdit: (p: ServerProfile) => void }) {
  const [open, setOpen] = useState(true);
  return (
    <section
      className="k-server-group"
      data-testid={`group-${group.key}`}
      data-drop-folder={group.kind === "favourites" || group.kind === "shared" ? undefined : (group.folderId ?? "")}
    >
      <div className="k-server-group-header">
        <button type="button" className="k-server-group-toggle" onClick={() => setOpen(!open)} aria-expanded={open}>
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
      {open ? (
        group.servers.length ? (
          group.servers.map((s) =>
            group.kind === "shared" ? <SharedServerRow key={s.id} profile={s as SharedServerView} /> : <ServerRow key={s.id} profile={s} onEdit={onEdit} />,
          )
        ) : group.emptyText ? (
          <div className="k-server-group-empty">{group.emptyText}</div>
        ) : null
      ) : null}
    </section>
  );
}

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
  const localOpen = useSessionsStore((s) => s.order.some((id) => s.sessions[id]?.snapshot.profileId === LOCAL_PROFILE_ID));
  const servers = useMemo(() => liveServers({ ...useInventoryStore.getState(), servers: serversMap }), [serversMap]);
  const folders = useMemo(() => liveFolders({ ...useInventoryStore.getState(), folders: foldersMap }), [foldersMap]);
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

  const openLocal = () =>
    openLocalSession().catch((err) => toast.error("Could not open a local terminal", { description: errorMessage(err) }));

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
      <div className="k-servers-body">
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
        {!loaded ? (
          <Placeholder rows={4} />
        ) : servers.length === 0 && foreignShared === 0 ? (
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
        ) : (
          groups.map((g) => (
            <Group key={g.key} group={g} folder={g.folderId ? folders.find((f) => f.id === g.folderId) : undefined} onEdit={edit} />
          ))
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
