// The chats' side of the sync: each chat travels as one record whose content is sealed under the vault
// key (the chat id as additional data); the service sees only the title and the times.

import { api } from "@/lib/api";
import { decryptJson, encryptJson } from "@/lib/crypto/vault";
import { useAuthStore } from "@/features/account/persisted";
import { useVaultStore } from "@/features/vault/persisted";
import { clearDirty, NEW_CHAT, replaceFromSync, revealSealed } from "./chats";
import { useAiChatsStore, type AiChatRecord } from "./persisted";
import type { AiChat, AiMessage, ChatLine, StoredPreview } from "./types";

export const AI_CHATS_WIRE = "ai_chats";
export const SYNC_TEXT_LIMIT = 4000;
export const SYNC_DIFF_ROWS = 80;
const SYNC_MARK = "\n…(truncated for sync)";

export interface CloudAiChat {
  id: string;
  title: string;
  payloadCiphertext: string;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
  revision: number;
}

interface PushAnswer {
  applied?: Record<string, string[]>;
  conflicts?: { resource: string; id: string; reason?: string; current?: Record<string, unknown> | null }[];
}

const vaultKey = () => useVaultStore.getState().key;
const chats = () => useAiChatsStore.getState();
const cut = (t: unknown) => (typeof t === "string" && t.length > SYNC_TEXT_LIMIT ? t.slice(0, SYNC_TEXT_LIMIT) + SYNC_MARK : t);

/** What a chat's payload carries: tool outputs and preview texts cut to 4,000 characters, diffs to 80 rows. */
export function payloadForSync(c: Pick<AiChat, "messages" | "lines">): { messages: AiMessage[]; lines: ChatLine[] } {
  const messages = c.messages.map((m) => (m.role === "tool" && typeof m.content === "string" ? { ...m, content: cut(m.content) as string } : m));
  const lines = c.lines.map((l) => {
    if (!l.preview) return l;
    const p: StoredPreview = { ...l.preview };
    for (const k of ["stdout", "stderr", "content"] as const) if (typeof p[k] === "string") p[k] = cut(p[k]) as string;
    if (Array.isArray(p.diff)) p.diff = p.diff.slice(0, SYNC_DIFF_ROWS);
    return { ...l, preview: p };
  });
  return { messages, lines };
}

const iso = (ms: number) => new Date(ms).toISOString();
const ms = (t: unknown) => {
  const v = typeof t === "string" ? Date.parse(t) : NaN;
  return Number.isFinite(v) ? v : Date.now();
};

function toCloud(c: AiChatRecord, key: Uint8Array): CloudAiChat {
  const chat = c as unknown as AiChat;
  const content = chat.deletedAt !== null ? { messages: [], lines: [] } : payloadForSync(chat);
  return {
    id: chat.id,
    title: chat.title || NEW_CHAT,
    payloadCiphertext: encryptJson(key, chat.id, content),
    createdAt: iso(chat.createdAt ?? Date.now()),
    updatedAt: iso(chat.updatedAt ?? Date.now()),
    deletedAt: chat.deletedAt === null ? null : iso(chat.deletedAt),
    revision: typeof chat.revision === "number" ? chat.revision : 1,
  };
}

/** A service record as a chat: opened when the vault is open and it is live, else kept sealed. */
function fromCloud(r: Record<string, unknown>): AiChat {
  const id = String(r.id);
  const sealed = typeof r.payloadCiphertext === "string" ? r.payloadCiphertext : "";
  const deletedAt = r.deletedAt ? ms(r.deletedAt) : null;
  const out: AiChat = {
    id,
    accountId: String(useAuthStore.getState().user?.id ?? ""),
    title: typeof r.title === "string" && r.title ? r.title : NEW_CHAT,
    createdAt: ms(r.createdAt),
    updatedAt: ms(r.updatedAt),
    revision: typeof r.revision === "number" ? r.revision : 1,
    deletedAt,
    messages: [],
    lines: [],
  };
  const key = vaultKey();
  if (deletedAt === null && sealed) {
    try {
      if (!key) throw new Error("locked");
      const v = decryptJson<{ messages?: unknown; lines?: unknown }>(key, id, sealed);
      out.messages = Array.isArray(v?.messages) ? (v.messages as AiMessage[]) : [];
      out.lines = Array.isArray(v?.lines) ? (v.lines as ChatLine[]) : [];
    } catch {
      out.payloadCiphertext = sealed;
    }
  }
  return out;
}

export const chatsAreDirty = () => chats().dirty.length > 0;

/** The dirty chats in their sealed form; nothing without the vault key (they wait for it). */
export function collectDirtyAiChats(): CloudAiChat[] {
  const key = vaultKey();
  if (!key) return [];
  const s = chats();
  const out: CloudAiChat[] = [];
  const drop: string[] = [];
  for (const id of s.dirty) {
    const c = s.chats[id];
    if (!c || (c.deletedAt === null && c.lines.length === 0 && c.messages.length === 0)) {
      drop.push(id);
      continue;
    }
    try {
      out.push(toCloud(c, key));
    } catch {
      // Stays dirty for the next run.
    }
  }
  if (drop.length) useAiChatsStore.setState({ dirty: s.dirty.filter((x) => !drop.includes(x)) });
  return out;
}

const appliedOf = (res: PushAnswer | undefined) => res?.applied?.aiChats ?? res?.applied?.[AI_CHATS_WIRE] ?? [];

/** The push's answer: applied ids leave `dirty`; a conflict keeps the newer side (the local one on a tie). */
export async function applyAiChatPush(res: unknown, deviceId: string | null = useAuthStore.getState().deviceId): Promise<void> {
  const answer = (res ?? {}) as PushAnswer;
  clearDirty(appliedOf(answer));
  const key = vaultKey();
  const queued: CloudAiChat[] = [];
  for (const c of answer.conflicts ?? []) {
    if (c.resource !== AI_CHATS_WIRE) continue;
    const remote = c.current ?? null;
    const remoteId = remote && typeof remote.id === "string" ? remote.id : c.id;
    const s = chats();
    const local = s.chats[c.id] ?? s.chats[remoteId];
    if (local && remote && local.updatedAt !== undefined && Number(local.updatedAt) >= ms(remote.updatedAt)) {
      if (key) queued.push(toCloud(local, key));
      continue;
    }
    useAiChatsStore.setState({ dirty: chats().dirty.filter((x) => x !== c.id && x !== remoteId) });
    if (remote) replaceFromSync(fromCloud(remote));
    else dropChat(c.id);
  }
  if (queued.length === 0) return;
  const body: Record<string, unknown> = { aiChats: queued, force: true };
  if (deviceId) body.deviceId = deviceId;
  const again = await api.request<PushAnswer>("/api/v1/sync/push", { method: "POST", body });
  clearDirty(appliedOf(again));
  const still = new Set((again?.conflicts ?? []).filter((c) => c.resource === AI_CHATS_WIRE).map((c) => c.id));
  if (still.size) useAiChatsStore.setState({ dirty: chats().dirty.filter((x) => !still.has(x)) });
}

function dropChat(id: string) {
  const s = chats();
  const next = { ...s.chats };
  delete next[id];
  useAiChatsStore.setState({ chats: next, order: s.order.filter((x) => x !== id), activeId: s.activeId === id ? null : s.activeId });
}

/** Pulled chats; with the vault locked a readable local copy is never replaced by a sealed one. */
export function adoptPulledAiChats(records: unknown[]): void {
  const locked = !vaultKey();
  for (const r of records) {
    if (!r || typeof r !== "object" || typeof (r as { id?: unknown }).id !== "string") continue;
    const rec = r as Record<string, unknown>;
    const local = chats().chats[rec.id as string];
    if (locked && local && (local.lines.length > 0 || local.messages.length > 0)) continue;
    // Our own push coming back: the device keeps its whole copy (the service's is cut for sync) and
    // takes only the service's revision.
    if (local && !rec.deletedAt && !chats().dirty.includes(local.id) && Number(local.updatedAt) === ms(rec.updatedAt) && !local.payloadCiphertext) {
      const revision = typeof rec.revision === "number" ? rec.revision : local.revision;
      if (revision !== local.revision) useAiChatsStore.setState({ chats: { ...chats().chats, [local.id]: { ...local, revision } } });
      continue;
    }
    replaceFromSync(fromCloud(rec));
  }
}

/** After an unlock: open every live chat that arrived sealed (those under another key stay sealed). */
export function revealSealedAiChats(): void {
  const key = vaultKey();
  if (!key) return;
  for (const c of Object.values(chats().chats)) {
    if (c.deletedAt !== null || !c.payloadCiphertext) continue;
    if (c.lines.length > 0 || c.messages.length > 0) {
      const next = { ...c };
      delete next.payloadCiphertext;
      useAiChatsStore.setState({ chats: { ...chats().chats, [c.id]: next } });
      continue;
    }
    try {
      const v = decryptJson<{ messages?: unknown; lines?: unknown }>(key, c.id, c.payloadCiphertext);
      revealSealed(c.id, {
        messages: Array.isArray(v?.messages) ? (v.messages as AiMessage[]) : [],
        lines: Array.isArray(v?.lines) ? (v.lines as ChatLine[]) : [],
      });
    } catch {
      // Sealed under another vault key: it stays sealed until a matching key is present.
    }
  }
}
