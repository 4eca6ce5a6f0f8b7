import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { api, ApiClient } from "@/lib/api";
import { decryptJson, encryptJson, randomBytes } from "@/lib/crypto/vault";
import { useAuthStore } from "@/features/account/persisted";
import { syncNow } from "@/features/sync/engine";
import { eraseLocalDeviceData } from "@/features/sync/session";
import { useVaultStore } from "@/features/vault/persisted";
import { DEFAULT_INVENTORY, emptyDirty, useInventoryStore } from "@/stores/inventory";
import { useSessionsStore } from "@/stores/sessions";
import { startCloudDouble, type CloudDouble } from "@/test/cloudDouble";
import { installScriptedCore } from "@/test/scriptedCore";
import { allowForSession, sessionAllows } from "./allow";
import { createChat, deleteChat, updateChat } from "./chats";
import { revealSealedAiChats } from "./chatSync";
import { useAiChatsStore } from "./persisted";
import { startAssistant } from "./wiring";
import type { SessionSnapshot } from "@/types/ipc";

vi.mock("sonner", () => import("@/test/toastMock"));

let double: CloudDouble;
let other: ApiClient;
let n = 0;
let key: Uint8Array;
const st = () => useAiChatsStore.getState();

type Wire = { id: string; title: string; payload_ciphertext?: string; payloadCiphertext: string; updatedAt: string; deletedAt: string | null; revision: number };
const remoteChats = async () => (await other.request<{ aiChats: Wire[] }>("/api/v1/sync/pull")).aiChats;
const pushBodies = () => double.requests().filter((l) => l.startsWith("POST /api/v1/sync/push")).length;

beforeAll(async () => {
  double = await startCloudDouble();
  api.transport = double.transport;
  other = new ApiClient();
  other.transport = double.transport;
  startAssistant();
});
afterAll(() => double.stop());

beforeEach(async () => {
  const pair = await api.request<{ access: string; refresh: string; user: { id: string } }>("/api/v1/auth/register", {
    method: "POST",
    auth: false,
    body: { email: `chats${++n}@test.example`, password: "long enough pw", displayName: "C" },
  });
  other.setTokens({ access: pair.access, refresh: pair.refresh });
  useAuthStore.setState({ tokens: { access: pair.access, refresh: pair.refresh }, user: pair.user, deviceId: null });
  useInventoryStore.setState({ ...DEFAULT_INVENTORY, dirty: emptyDirty(), ownerId: pair.user.id });
  key = randomBytes(32);
  useVaultStore.setState({ key });
  useAiChatsStore.setState({ chats: {}, order: [], dirty: [], activeId: null });
  installScriptedCore({ known_hosts_list: () => [] });
});

describe("chats through the sync", () => {
  it("reach the service sealed under the chat id, tool output cut for sync while the device keeps it whole", async () => {
    const id = createChat();
    const big = "L".repeat(10_000);
    updateChat(id, {
      messages: [
        { role: "user", content: "read the log" },
        { role: "tool", content: big, toolCallId: "c1", name: "systemd_journal" },
      ],
      lines: [
        { role: "user", text: "read the log" },
        { role: "tool", text: "Reading the journal", tool: "systemd_journal", toolStatus: "ok", preview: { kind: "diff", title: "x", stdout: big, diff: Array.from({ length: 120 }, (_, i) => ({ type: "eq", text: String(i) })) } },
      ],
    });
    await syncNow();
    expect(st().dirty).toEqual([]);
    const [wire] = await remoteChats();
    expect(wire).toMatchObject({ id, title: "read the log", deletedAt: null, revision: 1 });
    expect(JSON.stringify(wire)).not.toContain("read the log\"}");
    expect(JSON.stringify(wire)).not.toContain("LLLL");
    const opened = decryptJson<{ messages: { content: string }[]; lines: { preview?: { stdout: string; diff: unknown[] } }[] }>(key, id, wire.payloadCiphertext);
    expect(opened.messages[1].content).toBe("L".repeat(4000) + "\n…(truncated for sync)");
    expect(opened.lines[1].preview!.stdout.length).toBe(4000 + "\n…(truncated for sync)".length);
    expect(opened.lines[1].preview!.diff).toHaveLength(80);
    expect((st().chats[id].messages[1] as { content: string }).content).toBe(big);
  });

  it("wait while the vault is locked; a deleted chat then goes as a tombstone with empty lists", async () => {
    const id = createChat();
    updateChat(id, { lines: [{ role: "user", text: "hello" }], messages: [{ role: "user", content: "hello" }] });
    useVaultStore.setState({ key: null });
    const before = pushBodies();
    await syncNow();
    expect(pushBodies()).toBe(before);
    expect(st().dirty).toEqual([id]);
    useVaultStore.setState({ key });
    await syncNow();
    deleteChat(id);
    await syncNow();
    const [wire] = await remoteChats();
    expect(wire.deletedAt).not.toBeNull();
    expect(decryptJson(key, id, wire.payloadCiphertext)).toEqual({ messages: [], lines: [] });
    expect(st().chats[id]).toBeUndefined();
  });

  it("a pulled chat opens with the key, stays sealed while locked (never over a readable copy) and opens after unlock", async () => {
    const mine = createChat();
    updateChat(mine, { lines: [{ role: "user", text: "mine" }] });
    await syncNow();
    const theirs = crypto.randomUUID();
    const at = new Date(Date.now() + 5000).toISOString();
    const sealedOf = (id: string, text: string) => encryptJson(key, id, { messages: [], lines: [{ role: "user", text }] });
    await other.request("/api/v1/sync/push", {
      method: "POST",
      body: {
        aiChats: [
          { id: theirs, title: "from the laptop", payloadCiphertext: sealedOf(theirs, "laptop line"), createdAt: at, updatedAt: at, deletedAt: null, revision: 1 },
          { ...(await remoteChats())[0], title: "edited elsewhere", payloadCiphertext: sealedOf(mine, "edited elsewhere"), updatedAt: at },
        ],
      },
    });
    useVaultStore.setState({ key: null });
    await syncNow();
    expect(st().chats[theirs]).toMatchObject({ title: "from the laptop", lines: [], payloadCiphertext: expect.any(String) });
    expect(st().chats[mine].lines).toEqual([{ role: "user", text: "mine" }]);
    useVaultStore.setState({ key });
    revealSealedAiChats();
    expect(st().chats[theirs].lines).toEqual([{ role: "user", text: "laptop line" }]);
    expect(st().chats[theirs].payloadCiphertext).toBeUndefined();
    useInventoryStore.setState({ syncCursor: null, lastSyncAt: null });
    await syncNow();
    expect(st().chats[mine]).toMatchObject({ title: "edited elsewhere", lines: [{ role: "user", text: "edited elsewhere" }] });
  });

  it("a push conflict keeps the newer side: an older local edit shows the service's version, a newer one is forced", async () => {
    const id = createChat();
    updateChat(id, { lines: [{ role: "user", text: "v1" }] });
    await syncNow();
    const [wire] = await remoteChats();
    const later = new Date(Date.now() + 60_000).toISOString();
    await other.request("/api/v1/sync/push", {
      method: "POST",
      body: { aiChats: [{ ...wire, title: "theirs", payloadCiphertext: encryptJson(key, id, { messages: [], lines: [{ role: "user", text: "theirs" }] }), updatedAt: later }] },
    });
    // The local edit is older than theirs (their clock ran ahead), so it gives way.
    updateChat(id, { lines: [{ role: "user", text: "v1" }, { role: "assistant", text: "mine" }] });
    useInventoryStore.setState({ syncCursor: later });
    await syncNow();
    await vi.waitFor(() => expect(st().chats[id]).toMatchObject({ title: "theirs", lines: [{ role: "user", text: "theirs" }] }));
    expect(st().dirty).toEqual([]);

    // Now the local edit is the newer one: it is pushed again with force and wins.
    useAiChatsStore.setState({ chats: { ...st().chats, [id]: { ...st().chats[id], revision: 1 } } });
    updateChat(id, { title: "mine wins", lines: [{ role: "user", text: "mine wins" }] });
    useAiChatsStore.setState({ chats: { ...st().chats, [id]: { ...st().chats[id], updatedAt: Date.now() + 120_000 } } });
    await syncNow();
    await vi.waitFor(async () => expect((await remoteChats())[0].title).toBe("mine wins"));
    expect(st().dirty).toEqual([]);
  });

  it("erasing this computer's copy empties the chats and every session allowance", async () => {
    const id = createChat();
    updateChat(id, { lines: [{ role: "user", text: "x" }] });
    useSessionsStore.getState().add({ id: "s-erase" } as SessionSnapshot, "web");
    allowForSession("s-erase", "write");
    expect(sessionAllows("s-erase", "write")).toBe(true);
    await eraseLocalDeviceData();
    expect(st()).toMatchObject({ chats: {}, order: [], dirty: [], activeId: null });
    expect(sessionAllows("s-erase", "write")).toBe(false);
  });
});
