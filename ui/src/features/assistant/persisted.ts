// The assistant's chats as stored under kavrin.ai.chats, with their migration.

import { create } from "zustand";
import { asList, asMap, isObj } from "@/lib/guards";
import { persistStore } from "@/stores/persist";

export interface AiChatRecord {
  id: string;
  title: string;
  deletedAt: number | null;
  messages: unknown[];
  lines: unknown[];
  payloadCiphertext?: string;
  [field: string]: unknown;
}

interface AiChatsPersisted {
  chats: Record<string, AiChatRecord>;
  order: string[];
  dirty: string[];
}

export const hasContent = (c: AiChatRecord) => c.lines.length > 0 || c.messages.length > 0 || !!c.payloadCiphertext;

/** Chats as stored may miss lists or carry the wrong types; give every chat its lists. */
export function normaliseChats(v: unknown): Record<string, AiChatRecord> {
  const out: Record<string, AiChatRecord> = {};
  for (const [id, c] of Object.entries(asMap<unknown>(v))) {
    if (!isObj(c)) continue;
    out[id] = {
      ...c,
      id,
      title: typeof c.title === "string" && c.title ? c.title : "New chat",
      deletedAt: typeof c.deletedAt === "number" ? c.deletedAt : null,
      revision: typeof c.revision === "number" ? c.revision : 1,
      messages: asList(c.messages),
      lines: asList(c.lines),
    };
  }
  return out;
}

export function migrateAiChats(stored: unknown, version: number): AiChatsPersisted {
  if (version > 1) throw new Error(`AI chats of a newer version (${version})`);
  const s = isObj(stored) ? stored : {};
  const chats = normaliseChats(s.chats);
  return {
    chats,
    order: asList<string>(s.order).filter((id) => id in chats),
    dirty: Object.values(chats)
      .filter((c) => c.deletedAt === null && hasContent(c))
      .map((c) => c.id),
  };
}

export const useAiChatsStore = create<AiChatsPersisted & { activeId: string | null }>()(() => ({
  chats: {},
  order: [],
  dirty: [],
  activeId: null,
}));
persistStore<AiChatsPersisted & { activeId: string | null }, AiChatsPersisted>(useAiChatsStore, {
  name: "kavrin.ai.chats",
  version: 1,
  // A turn changes its chat at every tool call: the whole store is written in slices, at most once a
  // second, so a long chat history does not hold the page while the agent works.
  deferWrite: true,
  writeGapMs: 1000,
  partialize: (s) => ({ chats: s.chats, order: s.order, dirty: s.dirty }),
  migrate: migrateAiChats,
  merge: (stored, current) => {
    const chats = normaliseChats(stored.chats);
    return {
      ...current,
      chats,
      order: asList<string>(stored.order).filter((id) => id in chats),
      dirty: asList<string>(stored.dirty),
      activeId: null,
    };
  },
});
