// The operations of the chats store: making, naming, updating and deleting chats, the live-chat limit,
// and what the sync hands in (pulled chats, applied tombstones).

import { useAuthStore } from "@/features/account/persisted";
import { hasContent, useAiChatsStore, type AiChatRecord } from "./persisted";
import type { AiChat, AiMessage, ChatLine } from "./types";

export const MAX_LIVE_CHATS = 50;
export const NEW_CHAT = "New chat";

const chatsOf = () => useAiChatsStore.getState();
const currentAccount = () => {
  const id = useAuthStore.getState().user?.id;
  return typeof id === "string" ? id : "";
};
const asChat = (c: AiChatRecord | undefined): AiChat | undefined => c as unknown as AiChat | undefined;
const live = (c: AiChatRecord | undefined): c is AiChatRecord => !!c && c.deletedAt === null;
const front = (order: string[], id: string) => [id, ...order.filter((x) => x !== id)];
const addDirty = (dirty: string[], id: string) => (dirty.includes(id) ? dirty : [...dirty, id]);

/** The first non-blank line, trimmed; longer than 48 characters its first 47 and an ellipsis. */
export function titleFromText(text: string): string {
  const line = text.split("\n").map((l) => l.trim()).find((l) => l !== "");
  if (!line) return NEW_CHAT;
  const chars = [...line];
  return chars.length > 48 ? `${chars.slice(0, 47).join("")}…` : line;
}

export function getChat(id: string | null | undefined): AiChat | undefined {
  return id ? asChat(chatsOf().chats[id]) : undefined;
}

/** The live chats in order, only those of `ownerId` when it is not empty. */
export function chatsForAccount(chats: Record<string, AiChatRecord>, order: string[], ownerId: string): AiChat[] {
  const out: AiChat[] = [];
  for (const id of order) {
    const c = chats[id];
    if (live(c) && (!ownerId || c.accountId === ownerId)) out.push(c as unknown as AiChat);
  }
  return out;
}

/** Beyond 50 live chats, the least recently used give way: removed when empty, else tombstones. */
function applyLimit(chats: Record<string, AiChatRecord>, order: string[], dirty: string[]) {
  const now = Date.now();
  let seen = 0;
  const keep: string[] = [];
  for (const id of order) {
    const c = chats[id];
    if (!c) continue;
    if (!live(c)) {
      keep.push(id);
      continue;
    }
    if (++seen <= MAX_LIVE_CHATS) {
      keep.push(id);
      continue;
    }
    if (hasContent(c)) {
      chats[id] = { ...c, deletedAt: now, updatedAt: now };
      dirty = addDirty(dirty, id);
    } else {
      delete chats[id];
    }
  }
  return { chats, order: keep, dirty };
}

export function createChat(): string {
  const now = Date.now();
  const id = crypto.randomUUID();
  const chat: AiChat = { id, accountId: currentAccount(), title: NEW_CHAT, createdAt: now, updatedAt: now, revision: 1, deletedAt: null, messages: [], lines: [] };
  const s = chatsOf();
  const limited = applyLimit({ ...s.chats, [id]: chat as unknown as AiChatRecord }, [id, ...s.order], s.dirty);
  useAiChatsStore.setState({ ...limited, activeId: id });
  return id;
}

/** The active chat when it is live, empty and this account's; otherwise a new one. */
export function newChat(): string {
  const s = chatsOf();
  const c = s.activeId ? s.chats[s.activeId] : undefined;
  if (live(c) && c.lines.length === 0 && c.accountId === currentAccount()) return c.id;
  return createChat();
}

export function setActive(id: string): void {
  if (live(chatsOf().chats[id])) useAiChatsStore.setState({ activeId: id });
}

export function updateChat(id: string, patch: { title?: string; messages?: AiMessage[]; lines?: ChatLine[] }): void {
  const s = chatsOf();
  const c = s.chats[id];
  if (!live(c)) return;
  let title = c.title;
  if (patch.title !== undefined) title = patch.title;
  else if (c.title === NEW_CHAT && patch.lines) {
    const first = patch.lines.find((l) => l.role === "user");
    if (first) title = titleFromText(first.text);
  }
  const next: AiChatRecord = {
    ...c,
    title,
    ...(patch.messages ? { messages: patch.messages } : {}),
    ...(patch.lines ? { lines: patch.lines } : {}),
    updatedAt: Date.now(),
  };
  delete next.payloadCiphertext;
  useAiChatsStore.setState({
    chats: { ...s.chats, [id]: next },
    order: front(s.order, id),
    dirty: hasContent(next) ? addDirty(s.dirty, id) : s.dirty,
  });
}

export function renameChat(id: string, title: string): void {
  const s = chatsOf();
  const c = s.chats[id];
  if (!live(c)) return;
  const next = { ...c, title: title.trim() || c.title, updatedAt: Date.now() };
  useAiChatsStore.setState({ chats: { ...s.chats, [id]: next }, dirty: hasContent(next) ? addDirty(s.dirty, id) : s.dirty });
}

export function deleteChat(id: string): void {
  const s = chatsOf();
  const c = s.chats[id];
  const order = s.order.filter((x) => x !== id);
  const chats = { ...s.chats };
  let dirty = s.dirty;
  if (c) {
    if (!hasContent(c) && !dirty.includes(id)) delete chats[id];
    else {
      const now = Date.now();
      chats[id] = { ...c, deletedAt: now, updatedAt: now };
      dirty = addDirty(dirty, id);
    }
  }
  const activeId = s.activeId === id ? (order.find((x) => live(chats[x])) ?? null) : s.activeId;
  useAiChatsStore.setState({ chats, order, dirty, activeId });
}

/** A pulled chat (ignored while the local one is dirty); a tombstone drops it. */
export function replaceFromSync(chat: AiChat): void {
  const s = chatsOf();
  if (s.dirty.includes(chat.id)) return;
  if (chat.deletedAt !== null) return removeFromSync(chat.id);
  useAiChatsStore.setState({ chats: { ...s.chats, [chat.id]: chat as unknown as AiChatRecord }, order: front(s.order, chat.id) });
}

export function removeFromSync(id: string): void {
  const s = chatsOf();
  if (s.dirty.includes(id)) return;
  const chats = { ...s.chats };
  delete chats[id];
  useAiChatsStore.setState({ chats, order: s.order.filter((x) => x !== id), activeId: s.activeId === id ? null : s.activeId });
}

/** The service applied these ids: they leave `dirty`, and applied tombstones leave the store. */
export function clearDirty(ids: string[]): void {
  if (ids.length === 0) return;
  const s = chatsOf();
  const gone = new Set(ids);
  const chats = { ...s.chats };
  for (const id of ids) if (chats[id] && chats[id].deletedAt !== null) delete chats[id];
  useAiChatsStore.setState({ chats, dirty: s.dirty.filter((x) => !gone.has(x)), order: s.order.filter((x) => x in chats) });
}

export function revealSealed(id: string, content: { messages: AiMessage[]; lines: ChatLine[] }): void {
  const s = chatsOf();
  const c = s.chats[id];
  if (!c) return;
  const next: AiChatRecord = { ...c, messages: content.messages, lines: content.lines };
  delete next.payloadCiphertext;
  useAiChatsStore.setState({ chats: { ...s.chats, [id]: next } });
}

export function resetChats(): void {
  useAiChatsStore.setState({ chats: {}, order: [], dirty: [], activeId: null });
}
