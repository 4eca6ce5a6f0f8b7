// The service's records of shared workspaces, as the interface reads them (camelCase).

import type { Folder, ServerProfile } from "@/features/inventory/types";

export type WorkspaceRole = "owner" | "admin" | "editor" | "viewer";

export interface Workspace {
  id: string;
  name: string;
  description: string;
  myRole: WorkspaceRole;
}

export interface SharedServerEntry {
  /** The server as the service keeps it: placeholders where its metadata is sealed. */
  profile: ServerProfile;
  server: string;
  secretCiphertext: string;
  metadataCiphertext: string;
  myRole?: WorkspaceRole | null;
}

export interface WorkspaceInventory {
  workspace: Workspace;
  myRole: WorkspaceRole;
  /** The caller's sealed box of the workspace key; empty until someone wrapped it for the caller. */
  wrappedWorkspaceKey: string;
  folders: Folder[];
  servers: SharedServerEntry[];
}

export interface WorkspaceMember {
  userId: string;
  email: string;
  role: WorkspaceRole;
  serverRoles: Record<string, WorkspaceRole>;
  wrappedWorkspaceKey: string;
}

export interface WorkspaceInvite {
  id: string;
  workspaceName: string;
  invitedByEmail: string;
  role: WorkspaceRole;
  token: string;
}

export interface IdentityKey {
  publicKey: string;
  privateKeyCiphertext: string;
}

/** A server shared into a workspace, as the servers panel and the connect flow see it. */
export interface SharedServerView extends ServerProfile {
  workspaceId: string;
  workspaceName: string;
  workspaceRole: WorkspaceRole;
  workspaceSecretCiphertext: string;
  shared: true;
}

/** A member's looked-up key that differs from the one pinned here: nothing is wrapped to it until confirmed. */
export interface KeyChange {
  email: string;
  pinned: string;
  seen: string;
}

export const canManage = (role: WorkspaceRole | undefined | null): boolean => role === "owner" || role === "admin";
