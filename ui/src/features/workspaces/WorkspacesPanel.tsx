// The sidebar's workspaces panel: invites, workspaces, their members with the fingerprints of their
// keys, sharing folders, and the servers shared into the selected workspace.

import { useEffect, useMemo, useState } from "react";
import { toast } from "sonner";
import { KeyRound, RefreshCw, ShieldAlert, Users } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Badge, EmptyState, Input, Placeholder, Select, Spinner } from "@/components/ui/controls";
import { cn } from "@/lib/cn";
import { askConfirm } from "@/stores/prompts";
import { useAuthStore } from "@/features/account/persisted";
import { useVaultStore } from "@/features/vault/persisted";
import { ensureVaultUnlocked } from "@/features/vault/gate";
import { liveFolders, useInventoryStore } from "@/features/inventory/store";
import { connectToServer } from "@/features/connection/connect";
import { showUnexpectedError } from "@/features/errors/report";
import { shortFingerprint } from "./persisted";
import {
  acceptInvite,
  confirmMemberKey,
  createWorkspace,
  deleteWorkspace,
  invite,
  listMembers,
  memberKeyStatus,
  refresh,
  shareFolder,
  sharedFolderIds,
  sharedServers,
  unshareFolder,
  useWorkspacesStore,
  type MemberKeyStatus,
} from "./store";
import { canManage, type WorkspaceMember, type WorkspaceRole } from "./types";
import "./workspaces.css";

const INVITE_ROLES: { value: WorkspaceRole; label: string }[] = [
  { value: "admin", label: "admin" },
  { value: "editor", label: "editor" },
  { value: "viewer", label: "viewer" },
];

function failed(context: string) {
  return (e: unknown) => showUnexpectedError(e, context);
}

function Members({ workspaceId, version }: { workspaceId: string; version: unknown }) {
  const [members, setMembers] = useState<(WorkspaceMember & { key?: MemberKeyStatus })[] | null>(null);
  const me = useAuthStore((s) => s.user?.id);
  useEffect(() => {
    let live = true;
    void (async () => {
      try {
        const list = await listMembers(workspaceId);
        const withKeys = await Promise.all(
          list.map(async (m) => (m.userId === me ? m : { ...m, key: await memberKeyStatus(m.email).catch(() => undefined) })),
        );
        if (live) setMembers(withKeys);
      } catch {
        if (live) setMembers([]);
      }
    })();
    return () => {
      live = false;
    };
  }, [workspaceId, version, me]);
  if (!members) return <Placeholder rows={2} />;
  return (
    <div className="k-ws-list" data-testid="ws-members">
      {members.map((m) => (
        <div key={m.userId} className="k-ws-member" data-testid={`ws-member-${m.email}`}>
          <span className="k-ws-member-text">
            <span>{m.email}</span>
            <span className="k-ws-sub">
              {m.userId === me
                ? "you"
                : !m.key
                  ? "key not checked"
                  : m.key.status === "none"
                    ? "no identity key yet"
                    : m.key.status === "changed"
                      ? `key changed · ${shortFingerprint(m.key.fingerprint ?? "")}`
                      : `key ${shortFingerprint(m.key.fingerprint ?? "")}`}
              {m.userId !== me && !m.wrappedWorkspaceKey ? " · waiting for a key" : ""}
            </span>
          </span>
          <Badge tone={m.key?.status === "changed" ? "danger" : "neutral"}>{m.role}</Badge>
        </div>
      ))}
    </div>
  );
}

function KeyChanges() {
  const changes = useWorkspacesStore((s) => s.keyChanges);
  if (!changes.length) return null;
  return (
    <section className="k-ws-section k-ws-warning" data-testid="ws-key-changes">
      <div className="k-ws-heading">
        <ShieldAlert size={13} /> Changed identity keys
      </div>
      {changes.map((c) => (
        <div key={c.email} className="k-ws-change" data-testid={`ws-key-change-${c.email}`}>
          <div>
            The identity key of <strong>{c.email}</strong> changed. Nothing is shared with it until you confirm it.
          </div>
          <div className="k-ws-sub">
            was {shortFingerprint(c.pinned)} · now {shortFingerprint(c.seen)}. Check the new fingerprint with them first.
          </div>
          <Button
            size="sm"
            variant="secondary"
            onClick={() =>
              void confirmMemberKey(c.email)
                .then(() => toast.success(`Trusted the new key of ${c.email}`))
                .catch(failed("workspaces.trust"))
            }
          >
            Trust new key
          </Button>
        </div>
      ))}
    </section>
  );
}

export function WorkspacesPanel() {
  const signedIn = useAuthStore((s) => !!s.tokens);
  const authLoaded = useAuthStore((s) => s.loaded);
  const unlocked = useVaultStore((s) => !!s.key);
  const foldersMap = useInventoryStore((s) => s.folders);
  const folders = useMemo(() => liveFolders({ ...useInventoryStore.getState(), folders: foldersMap }), [foldersMap]);
  const { workspaces, pendingInvites, loading, lastError, inventories } = useWorkspacesStore();
  const [name, setName] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [email, setEmail] = useState("");
  const [role, setRole] = useState<WorkspaceRole>("editor");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (signedIn && unlocked) void refresh();
  }, [signedIn, unlocked]);

  if (!signedIn) {
    return (
      <div className="k-ws-panel" data-testid="workspaces-panel">
        <EmptyState icon={<Users size={20} />} title="Sign in to use workspaces" description="Shared folders need a Kavrin account so teammates can be invited." />
      </div>
    );
  }
  if (!unlocked) {
    return (
      <div className="k-ws-panel" data-testid="workspaces-panel">
        <EmptyState
          icon={<KeyRound size={20} />}
          title="Unlock the vault"
          description="Workspace keys are sealed to your identity key, which lives under the vault."
          action={
            <Button variant="primary" onClick={() => void ensureVaultUnlocked()}>
              Unlock
            </Button>
          }
        />
      </div>
    );
  }

  const current = workspaces.find((w) => w.id === selected) ?? workspaces[0] ?? null;
  const manage = canManage(current?.myRole);
  const sharedIds = current ? new Set(sharedFolderIds(current.id)) : new Set<string>();
  const servers = current ? sharedServers().filter((v) => v.workspaceId === current.id) : [];

  const create = async () => {
    const n = name.trim();
    if (!n || busy) return;
    setBusy(true);
    try {
      const ws = await createWorkspace(n);
      setName("");
      setSelected(ws.id);
      toast.success(`Created “${n}”`);
    } catch (e) {
      failed("workspaces.create")(e);
    } finally {
      setBusy(false);
    }
  };
  const sendInvite = async () => {
    const e = email.trim();
    if (!current || !e || busy) return;
    setBusy(true);
    try {
      await invite(current.id, e, role);
      setEmail("");
      toast.success("Invite sent");
    } catch (err) {
      failed("workspaces.invite")(err);
    } finally {
      setBusy(false);
    }
  };
  const accept = async (token: string) => {
    try {
      const wrapped = await acceptInvite(token);
      toast.success("Joined workspace");
      if (!wrapped) toast.warning("Ask the owner to open Workspaces once so saved keys unlock.");
    } catch (e) {
      failed("workspaces.accept")(e);
    }
  };
  const remove = async () => {
    if (!current) return;
    const ok = await askConfirm({
      title: `Delete the workspace “${current.name}”?`,
      description: "Members lose access to every folder shared through it. The servers themselves stay in their owners' inventories.",
      confirmLabel: "Delete workspace",
      destructive: true,
    });
    if (!ok) return;
    try {
      await deleteWorkspace(current.id);
      setSelected(null);
      toast.success("Workspace deleted");
    } catch (e) {
      failed("workspaces.delete")(e);
    }
  };

  return (
    <div className="k-ws-panel" data-testid="workspaces-panel">
      <div className="k-ws-header">
        <span className="k-ws-title">Workspaces</span>
        <Button size="sm" variant="ghost" disabled={loading} onClick={() => void refresh()} data-testid="ws-refresh">
          {loading ? <Spinner size={12} /> : <RefreshCw size={12} />} Refresh
        </Button>
      </div>
      {lastError ? <div className="k-ws-error">{lastError}</div> : null}
      <KeyChanges />
      {pendingInvites.length ? (
        <section className="k-ws-section" data-testid="ws-invites">
          <div className="k-ws-heading">Pending invites</div>
          {pendingInvites.map((i) => (
            <div key={i.id} className="k-ws-row">
              <span className="k-ws-member-text">
                <span>{i.workspaceName}</span>
                <span className="k-ws-sub">{`from ${i.invitedByEmail} · ${i.role}`}</span>
              </span>
              <Button size="sm" variant="primary" onClick={() => void accept(i.token)}>
                Accept
              </Button>
            </div>
          ))}
        </section>
      ) : null}
      {!authLoaded ? (
        <Placeholder rows={2} />
      ) : (
        <div className="k-ws-create">
          <Input
            aria-label="New workspace"
            placeholder="Team production"
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void create();
            }}
            data-testid="ws-new-name"
          />
          <Button size="sm" variant="primary" disabled={busy || !name.trim()} onClick={() => void create()}>
            {busy ? <Spinner size={12} /> : null} Create
          </Button>
        </div>
      )}
      {loading && !workspaces.length ? (
        <Placeholder rows={4} />
      ) : !workspaces.length ? (
        <EmptyState title="No workspaces yet" description="Create one and share a folder of servers with teammates." />
      ) : (
        <div className="k-ws-list">
          {workspaces.map((w) => (
            <button
              key={w.id}
              type="button"
              className={cn("k-ws-choice", current?.id === w.id && "k-ws-selected")}
              onClick={() => setSelected(w.id)}
              data-testid={`ws-choice-${w.name}`}
            >
              <span>{w.name}</span>
              <Badge tone={current?.id === w.id ? "accent" : "neutral"}>{w.myRole}</Badge>
            </button>
          ))}
        </div>
      )}
      {current ? (
        <div className="k-ws-detail" data-testid="ws-detail">
          {manage ? (
            <section className="k-ws-section">
              <div className="k-ws-heading">Invite</div>
              <Input aria-label="E-mail" placeholder="teammate@example.com" value={email} onChange={(e) => setEmail(e.target.value)} data-testid="ws-invite-email" />
              <div className="k-ws-create">
                <Select value={role} onValueChange={(v) => setRole(v as WorkspaceRole)} options={INVITE_ROLES} label="Role" />
                <Button size="sm" variant="primary" disabled={busy || !email.trim()} onClick={() => void sendInvite()}>
                  Invite
                </Button>
              </div>
            </section>
          ) : null}
          {manage ? (
            <section className="k-ws-section">
              <div className="k-ws-heading">Share a folder</div>
              {!folders.length ? (
                <div className="k-ws-sub">Create a folder in Servers, move hosts into it, then share it here.</div>
              ) : (
                folders.map((f) => (
                  <div key={f.id} className="k-ws-row" data-testid={`ws-folder-${f.name}`}>
                    <span>{f.name}</span>
                    {sharedIds.has(f.id) ? (
                      <Button
                        size="sm"
                        variant="secondary"
                        onClick={() =>
                          void unshareFolder(current.id, f.id)
                            .then(() => toast.success("Folder unshared"))
                            .catch(failed("workspaces.unshare"))
                        }
                      >
                        Unshare
                      </Button>
                    ) : (
                      <Button
                        size="sm"
                        variant="primary"
                        onClick={() =>
                          void shareFolder(current.id, f.id)
                            .then((sent) => sent && toast.success(`Shared “${f.name}”`))
                            .catch(failed("workspaces.share"))
                        }
                      >
                        Share
                      </Button>
                    )}
                  </div>
                ))
              )}
            </section>
          ) : null}
          <section className="k-ws-section">
            <div className="k-ws-heading">Shared servers</div>
            {!servers.length ? (
              <div className="k-ws-sub">Nothing shared into this workspace yet.</div>
            ) : (
              servers.map((v) => (
                <button
                  key={v.id}
                  type="button"
                  className="k-ws-row k-ws-server"
                  data-testid={`ws-server-${v.id}`}
                  onClick={() => void connectToServer(v).catch(failed("workspaces.connect"))}
                >
                  <span>{v.label}</span>
                  <Badge>{v.workspaceRole}</Badge>
                </button>
              ))
            )}
          </section>
          <section className="k-ws-section">
            <div className="k-ws-heading">Members</div>
            <Members workspaceId={current.id} version={inventories[current.id]} />
          </section>
          {current.myRole === "owner" ? (
            <Button variant="danger" size="sm" onClick={() => void remove()}>
              Delete workspace
            </Button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
