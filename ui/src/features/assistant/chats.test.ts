import { beforeEach, describe, expect, it } from "vitest";
import { useAuthStore } from "@/features/account/persisted";
import { chatsForAccount, createChat, deleteChat, newChat, renameChat, replaceFromSync, titleFromText, updateChat } from "./chats";
import { useAiChatsStore } from "./persisted";
import type { AiChat } from "./types";

const st = () => useAiChatsStore.getState();
const userLine = (text: string) => ({ role: "user" as const, text });

beforeEach(() => {
  useAiChatsStore.setState({ chats: {}, order: [], dirty: [], activeId: null });
  useAuthStore.setState({ user: { id: "acct-1" } });
});

describe("the chats store", () => {
  it.each([
    ["", "New chat"],
    ["  \n\n  hello there  \nsecond", "hello there"],
    ["x".repeat(48), "x".repeat(48)],
    ["y".repeat(49), `${"y".repeat(47)}…`],
  ])("titleFromText(%j) is %j", (text, title) => expect(titleFromText(text)).toBe(title));

  it("names a chat from its first user line, moves it to the front and marks it dirty only with content", () => {
    const a = createChat();
    const b = createChat();
    expect(st().order).toEqual([b, a]);
    expect(st().chats[a]).toMatchObject({ accountId: "acct-1", title: "New chat", revision: 1, deletedAt: null });
    updateChat(a, { title: undefined, lines: [] });
    expect(st().dirty).toEqual([]);
    updateChat(a, { lines: [userLine("\n  why is nginx down?\nmore")] });
    expect(st().chats[a].title).toBe("why is nginx down?");
    expect(st().order).toEqual([a, b]);
    expect(st().dirty).toEqual([a]);
    updateChat(a, { lines: [userLine("another question")] });
    expect(st().chats[a].title).toBe("why is nginx down?");
    renameChat(a, "   ");
    expect(st().chats[a].title).toBe("why is nginx down?");
    renameChat(b, " Logs ");
    expect(st().chats[b].title).toBe("Logs");
    expect(st().dirty).toEqual([a]);
    expect(st().order).toEqual([a, b]);
  });

  it("the 51st live chat turns the least recently used into a tombstone when it has content, or removes it when empty", () => {
    const empty = createChat();
    const oldest = createChat();
    updateChat(oldest, { lines: [userLine("kept as tombstone")] });
    for (let i = 0; i < 48; i++) createChat();
    expect(chatsForAccount(st().chats, st().order, "").length).toBe(50);
    createChat();
    expect(st().chats[empty]).toBeUndefined();
    expect(st().chats[oldest].deletedAt).toBeNull();
    createChat();
    expect(st().chats[oldest].deletedAt).not.toBeNull();
    expect(st().dirty).toContain(oldest);
    expect(chatsForAccount(st().chats, st().order, "").length).toBe(50);
  });

  it("deleting an empty unsynced chat leaves no trace; one with content becomes a tombstone; the next live chat becomes active", () => {
    const a = createChat();
    updateChat(a, { lines: [userLine("hi")] });
    const b = createChat();
    deleteChat(b);
    expect(st().chats[b]).toBeUndefined();
    expect(st().activeId).toBe(a);
    deleteChat(a);
    expect(st().chats[a]).toMatchObject({ deletedAt: expect.any(Number) });
    expect(st().dirty).toEqual([a]);
    expect(st().activeId).toBeNull();
    expect(st().order).toEqual([]);
  });

  it("newChat reuses the active empty chat of this account only", () => {
    const a = newChat();
    expect(newChat()).toBe(a);
    useAuthStore.setState({ user: { id: "acct-2" } });
    const b = newChat();
    expect(b).not.toBe(a);
    expect(chatsForAccount(st().chats, st().order, "acct-2").map((c) => c.id)).toEqual([b]);
  });

  it("a pulled chat never replaces one that is dirty; a pulled tombstone drops a clean one", () => {
    const a = createChat();
    updateChat(a, { lines: [userLine("local edit")] });
    const pulled = { ...(st().chats[a] as unknown as AiChat), title: "theirs", lines: [] };
    replaceFromSync(pulled);
    expect(st().chats[a].title).toBe("local edit");
    useAiChatsStore.setState({ dirty: [] });
    replaceFromSync({ ...pulled, deletedAt: Date.now() });
    expect(st().chats[a]).toBeUndefined();
    expect(st().activeId).toBeNull();
  });
});
