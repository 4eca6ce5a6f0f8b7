// The inventory's records as this device keeps them. Records from the cloud
// may carry further fields; they are kept as they came.

import type { SyncedRecord } from "@/stores/inventory";

export type AuthMethod = "password" | "private_key" | "agent";

export interface PortForwardSpec {
  kind: "local" | "remote" | "dynamic";
  bindHost?: string;
  bindPort: number;
  targetHost?: string;
  targetPort?: number;
  autoStart?: boolean;
}

/** Connection options; snake_case keys travel to the cloud unchanged. */
export interface ServerOptions {
  connect_timeout_seconds?: number;
  keepalive_seconds?: number;
  metrics_interval_ms?: number;
  startup_commands?: string[];
  environment?: Record<string, string>;
  port_forwards?: PortForwardSpec[];
  auto_reconnect?: boolean;
  pinned_services?: unknown[];
  [key: string]: unknown;
}

/** What a server's `secretCiphertext` seals; the vault owns its shape. */
export type { ServerSecret } from "@/lib/crypto/vault";

export interface RecordBase extends SyncedRecord {
  id: string;
  createdAt: string;
  updatedAt: string;
  revision: number;
  deletedAt: string | null;
}

export interface ServerProfile extends RecordBase {
  label: string;
  host: string;
  port: number;
  username: string;
  authMethod: AuthMethod;
  secretCiphertext: string;
  metadataCiphertext: string;
  folder: string | null;
  jumpHost: string | null;
  tags: string[];
  color: string;
  notes: string;
  startPath: string;
  isFavorite: boolean;
  sortOrder: number;
  options: ServerOptions;
  lastConnectedAt: string | null;
  connectionCount: number;
  address: string;
}

export interface Folder extends RecordBase {
  name: string;
  parent: string | null;
  color: string;
  sortOrder: number;
}

export interface KnownHost extends RecordBase {
  host: string;
  port: number;
  keyType: string;
  fingerprint: string;
  publicKey: string;
  acceptedAt: string;
}

export type Changes<T> = Partial<Omit<T, "id">> & { id?: string };
