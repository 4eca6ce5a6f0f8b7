// Paranoid mode's sealing of a server's descriptive fields: the settings file
// and the cloud then hold a placeholder beside the sealed text.

import { decryptMetadata, encryptMetadata, type ServerMetadata } from "@/lib/crypto/vault";

export interface ServerLike {
  id: string;
  label?: string;
  host?: string;
  port?: number;
  username?: string;
  tags?: string[];
  color?: string;
  notes?: string;
  startPath?: string;
  options?: Record<string, unknown>;
  address?: string;
  metadataCiphertext?: string;
  [field: string]: unknown;
}

export const REDACTED_METADATA: ServerMetadata = {
  label: "Encrypted server",
  host: "0.0.0.0",
  port: 22,
  username: "user",
  tags: [],
  color: "",
  notes: "",
  startPath: "",
  options: {},
};

export function extractMetadata(s: ServerLike): ServerMetadata {
  return {
    label: s.label ?? "",
    host: s.host ?? "",
    port: s.port ?? 22,
    username: s.username ?? "",
    tags: [...(s.tags ?? [])],
    color: s.color ?? "",
    notes: s.notes ?? "",
    startPath: s.startPath ?? "",
    options: { ...(s.options ?? {}) },
  };
}

export function applyMetadata<T extends ServerLike>(s: T, m: ServerMetadata): T {
  return { ...s, ...m, tags: [...m.tags], options: { ...m.options }, address: `${m.username}@${m.host}:${m.port}` };
}

export function redactServer<T extends ServerLike>(s: T): T {
  return s.metadataCiphertext ? applyMetadata(s, REDACTED_METADATA) : s;
}

export function sealServer<T extends ServerLike>(s: T, key: Uint8Array): T {
  return { ...s, metadataCiphertext: encryptMetadata(key, s.id, extractMetadata(s)) };
}

export function unsealServer<T extends ServerLike>(s: T): T {
  return { ...s, metadataCiphertext: "" };
}

export function toCloudPayload<T extends ServerLike>(s: T, key: Uint8Array): T {
  return redactServer(sealServer(s, key));
}

export function revealServer<T extends ServerLike>(s: T, key: Uint8Array): T {
  if (!s.metadataCiphertext) return s;
  try {
    return applyMetadata(s, decryptMetadata(key, s.id, s.metadataCiphertext));
  } catch {
    return s;
  }
}
