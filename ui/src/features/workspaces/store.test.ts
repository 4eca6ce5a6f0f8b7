// The workspaces store against the loopback cloud double, with several accounts taking turns on this
// one interface: each turn puts that account's tokens, vault key and inventory in place.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import fs from "node:fs";
import path from "node:path";
import { api } from "@/lib/api";
import { CryptoAuthError, encryptSecret, generateIdentityKeyPair, openBox, randomBytes, type ServerSecret } from "@/lib/crypto/vault";
import { usePromptsStore } from "@/stores/prompts";
import { useVaultStore } from "@/features/vault/persisted";
import { deleteFolder, deleteServer, saveFolder, saveServer, serverDefaults, useInventoryStore } from "@/features/inventory/store";
import { readStoredSecret } from "@/features/connection/credentials";
import { startCloudDouble, type CloudDouble } from "@/test/cloudDouble";
import { installScriptedCore } from "@/test/scriptedCore";
import { toasts } from "@/test/toastMock";
import type { ServerProfile } from "@/features/inventory/types";
import {
  acceptInvite,
  clearIdentityCache,
  confirmMemberKey,
  createWorkspace,
  decryptSharedSecret,
  ensureIdentity,
  IDENTITY_MISMATCH,
  identityCached,
  IDENTITY_NOT_LOADED,
  invite,
  listMembers,
  memberKeyStatus,
  refresh,
  resealsPending,
  reset,
  shareFolder,
  sharedServers,
  unshareFolder,
  useWorkspacesStore,
  VAULT_LOCKED_MANAGE,
  VAULT_LOCKED_SHARE,
  WORKSPACE_KEY_MISSING,
  WORKSPACE_KEY_STALE,
} from "./store";
import { hookWorkspaces } from "./wiring";
import { endAccountScope, endVaultScope, isStaleScope } from "@/features/sync/scope";
import { account as kitAccount, as as kitAs, forgetTurns, pendingToken, type Account } from "@/test/workspacesKit";

vi.mock("sonner", () => import("@/test/toastMock"));

let double: CloudDouble;
let current: Account | null = null;
let keyFiles: Record<string, string> = {};
const account = (name: string) => kitAccount(double, name);
async function as(a: Account): Promise<void> {
  current = a;
  await kitAs(a);
}

function server(a: Account, folder: string, label: string, secret: ServerSecret | null, fields: Partial<ServerProfile> = {}): ServerProfile {
  const id = crypto.randomUUID();
  return saveServer({
    ...serverDefaults(),
    id,
    label,
    host: `${label}.internal`,
    username: "deploy",
    folder,
    secretCiphertext: secret ? encryptSecret(a.vaultKey, id, secret) : "",
    ...fields,
  });
}

const since = async <T>(f: () => Promise<T>): Promise<[T, string[]]> => {
  const before = double.requests().length;
  const out = await f();
  return [out, double.requests().slice(before)];
};

/** Answers the confirmation at the head of the queue once it is asked. */
async function answerConfirm(yes: boolean): Promise<string> {
  await vi.waitFor(() => expect(usePromptsStore.getState().queue.length).toBe(1));
  const head = usePromptsStore.getState().queue[0]!;
  usePromptsStore.getState().answer(head.id, yes ? "once" : false);
  return `${head.options.title} ${"description" in head.options ? head.options.description : ""}`;
}

const viewOf = (label: string) => sharedServers().find((v) => v.label === label);
const swap = (map: Record<string, string>) => fs.writeFileSync(path.join(double.dir, "identity_swap.json"), JSON.stringify(map));

/** Until no re-seal waits or runs (they belong to whichever account made the edit). */
const settled = () => vi.waitFor(() => expect(resealsPending()).toBe(false), { timeout: 10_000 });

/** An owner with a folder of servers, a workspace, and a member who has accepted. */
async function team(secret: ServerSecret | null = { password: "s3cret", sudoPassword: "sudo-pw" }) {
  const owner = await account("owner");
  const member = await account("member");
  await as(member);
  await as(owner);
  const folder = saveFolder({ name: "Production" });
  const web = server(owner, folder.id, "web", secret);
  const ws = await createWorkspace("Team production");
  await invite(ws.id, member.email, "editor");
  await as(member);
  const token = await pendingToken();
  expect(await acceptInvite(token)).toBe(true);
  await as(owner);
  return { owner, member, folder, web, ws };
}

beforeAll(async () => {
  double = await startCloudDouble();
  api.transport = double.transport;
  hookWorkspaces();
});
afterAll(() => double.stop());

beforeEach(() => {
  current = null;
  forgetTurns();
  reset();
  swap({});
  double.faults([]);
  toasts.length = 0;
  keyFiles = {};
  usePromptsStore.setState({ queue: [] });
  installScriptedCore({
    local_read_text: ({ path: p }) => {
      const text = keyFiles[String(p)];
      if (text === undefined) throw { kind: "not_found", message: `${String(p)}: No such file`, data: null };
      return { text, invalidUtf8: false };
    },
    known_hosts_list: () => [],
  });
});

describe("a workspace shared between two accounts", () => {
  it("carries a folder's servers, sealed, from the owner to a member who connects with the shared password", async () => {
    const { member, web, ws } = await team();
    const agent = server(current!, web.folder!, "bastion", null, { authMethod: "agent" });
    expect(await shareFolder(ws.id, web.folder!)).toBe(true);
    expect(toasts).toContainEqual(["warning", "Some hosts have no saved password or key", { description: "Teammates will be asked for credentials when they connect." }]);

    await as(member);
    await refresh();
    const view = viewOf("web")!;
    // The service's copy has the synced record; the label, host and user come from the sealed metadata.
    expect(view).toMatchObject({ host: "web.internal", username: "deploy", workspaceName: "Team production", workspaceRole: "editor", shared: true });
    expect(view.address).toBe("deploy@web.internal:22");
    expect(decryptSharedSecret(view)).toEqual({ password: "s3cret", sudoPassword: "sudo-pw" });
    expect(decryptSharedSecret(viewOf("bastion")!)).toEqual({});
    expect(agent.id).toBe(viewOf("bastion")!.id);
    // The connect flow reads the workspace's copy for a server the member does not own.
    expect(await readStoredSecret(view, false)).toEqual({ password: "s3cret", sudoPassword: "sudo-pw" });
  });

  it("fails to open a shared secret with the two texts: no identity loaded, no wrap for the caller", async () => {
    const { member, ws, folder } = await team();
    await shareFolder(ws.id, folder.id);
    await as(member);
    await refresh();
    const view = sharedServers()[0]!;
    clearIdentityCache();
    expect(() => decryptSharedSecret(view)).toThrow(IDENTITY_NOT_LOADED);
    await ensureIdentity();
    const wrap = useWorkspacesStore.getState().inventories[ws.id]!.wrappedWorkspaceKey;
    useWorkspacesStore.setState((s) => ({ inventories: { ...s.inventories, [ws.id]: { ...s.inventories[ws.id]!, wrappedWorkspaceKey: "" } } }));
    expect(() => decryptSharedSecret(view)).toThrow(WORKSPACE_KEY_MISSING);
    await expect(readStoredSecret(view, false)).rejects.toThrow(WORKSPACE_KEY_MISSING);
    // With no identity loaded yet, connecting loads it first and opens the secret.
    useWorkspacesStore.setState((st) => ({ inventories: { ...st.inventories, [ws.id]: { ...st.inventories[ws.id]!, wrappedWorkspaceKey: wrap } } }));
    clearIdentityCache();
    expect(await readStoredSecret(view, false)).toEqual({ password: "s3cret", sudoPassword: "sudo-pw" });
  });

  it("refuses identity work and sharing while the vault is locked", async () => {
    const { ws, folder } = await team();
    useVaultStore.setState({ key: null });
    await expect(ensureIdentity()).rejects.toThrow(VAULT_LOCKED_MANAGE);
    await expect(shareFolder(ws.id, folder.id)).rejects.toThrow(VAULT_LOCKED_SHARE);
  });

  it("invites an address without an identity key with an empty wrap, and the owner's refresh wraps it later", async () => {
    const owner = await account("owner");
    const late = await account("late");
    await as(owner);
    const folder = saveFolder({ name: "Ops" });
    server(owner, folder.id, "db", { password: "pg" });
    const ws = await createWorkspace("Ops");
    await shareFolder(ws.id, folder.id);
    await invite(ws.id, late.email, "viewer");
    expect((await listMembers(ws.id)).length).toBe(1);

    await as(late); // creates the identity
    expect(await acceptInvite(await pendingToken())).toBe(false);
    await refresh();
    expect(() => decryptSharedSecret(sharedServers()[0]!)).toThrow(WORKSPACE_KEY_MISSING);

    await as(owner);
    await refresh();
    expect((await listMembers(ws.id)).find((m) => m.email === late.email)!.wrappedWorkspaceKey).not.toBe("");
    await as(late);
    await refresh();
    expect(decryptSharedSecret(sharedServers()[0]!)).toEqual({ password: "pg" });
  });

  it("unsharing a folder takes its servers out of the members' view", async () => {
    const { member, ws, folder } = await team();
    await shareFolder(ws.id, folder.id);
    await unshareFolder(ws.id, folder.id);
    await as(member);
    await refresh();
    expect(sharedServers()).toEqual([]);
  });
});

describe("after the owner's vault reset", () => {
  // In the running window the identity is loaded again over the one in memory (and the workspace keys
  // opened under it); after a restart it starts from nothing.
  it.each(["after a restart", "in the running window"])("%s, the owner's next share mints a new key, shares again and re-wraps the member; one repair at a time", async (how) => {
    const { owner, member, ws, folder } = await team();
    await shareFolder(ws.id, folder.id);
    await as(member);
    await refresh();
    const before = sharedServers()[0]!;

    // A new vault: the stored identity no longer opens, so a new one is published; old wraps are stale.
    if (how === "after a restart") {
      owner.vaultKey = randomBytes(32);
      await as(owner);
    } else {
      await as(owner);
      await refresh();
      owner.vaultKey = randomBytes(32);
      useVaultStore.setState({ key: owner.vaultKey });
      await ensureIdentity();
    }
    saveServer({ id: before.id, secretCiphertext: encryptSecret(owner.vaultKey, before.id, { password: "rotated" }) });
    await refresh();
    const [results] = await since(() => Promise.allSettled([shareFolder(ws.id, folder.id), shareFolder(ws.id, folder.id)]));
    expect(results.filter((r) => r.status === "fulfilled").length).toBe(1);
    const refused = results.find((r) => r.status === "rejected") as PromiseRejectedResult;
    expect(refused.reason).toBeInstanceOf(CryptoAuthError);

    await as(member);
    await refresh();
    expect(decryptSharedSecret(sharedServers()[0]!).password).toBe("rotated");
  });

  it("the repair asks before sharing the owner's private keys again, and the admin's next refresh re-seals the admin's folder", async () => {
    const { owner, member, ws, folder, web } = await team({ privateKey: "-----BEGIN OPENSSH PRIVATE KEY-----\nold\n" });
    const first = shareFolder(ws.id, folder.id);
    await answerConfirm(true);
    await first;
    const admin = await account("admin");
    await as(admin);
    await as(owner);
    await invite(ws.id, admin.email, "admin");
    await as(admin);
    expect(await acceptInvite(await pendingToken())).toBe(true);
    const adminFolder = saveFolder({ name: "Admin's hosts" });
    server(admin, adminFolder.id, "adm", { password: "adm-pw" });
    await shareFolder(ws.id, adminFolder.id);
    await settled();

    owner.vaultKey = randomBytes(32);
    await as(owner);
    saveServer({ id: web.id, secretCiphertext: encryptSecret(owner.vaultKey, web.id, { privateKey: "-----BEGIN OPENSSH PRIVATE KEY-----\nnew\n" }) });
    await settled();
    await refresh();
    const before = double.requests().length;
    const share = shareFolder(ws.id, folder.id);
    // The repair's own re-share waits for the answer: nothing has gone out sealed under the new key yet.
    expect(await answerConfirm(true)).toContain("Share a private key?");
    expect(double.requests().slice(before).filter((l) => l.includes("share-folder"))).toEqual([]);
    await answerConfirm(true);
    await share;

    await as(admin);
    await refresh();
    await as(member);
    await refresh();
    expect(decryptSharedSecret(viewOf("adm")!)).toEqual({ password: "adm-pw" });
    expect(decryptSharedSecret(viewOf("web")!).privateKey).toContain("new");
  });

  it("a member whose wrap went stale gets the authentication failure, not a repair", async () => {
    const { owner, member, ws, folder } = await team();
    await shareFolder(ws.id, folder.id);
    member.vaultKey = randomBytes(32); // the member's identity is replaced; the wrap was made for the old one
    await as(member);
    await refresh();
    expect(() => decryptSharedSecret(sharedServers()[0]!)).toThrow(CryptoAuthError);
    // Connecting tells the member why there is no password, instead of asking for one they never had.
    await expect(readStoredSecret(sharedServers()[0]!, false)).rejects.toThrow(WORKSPACE_KEY_STALE);
    await expect(invite(ws.id, "someone@team.example", "viewer")).rejects.toBeInstanceOf(CryptoAuthError);
    await as(owner);
  });
});

type WireIdentity = { public_key: string; private_key_ciphertext: string };

describe("the identity", () => {
  it.each<[string, (stored: WireIdentity, other: string) => WireIdentity, string]>([
    ["a sealed private key that is not Base64", (stored) => ({ ...stored, private_key_ciphertext: "!!!!" }), "not Base64"],
    ["a public key that is not the private key's", (stored, other) => ({ ...stored, public_key: other }), IDENTITY_MISMATCH],
  ])("is never replaced for %s, only for a sealed key that fails to authenticate", async (_what, tamper, message) => {
    const a = await account("keeper");
    await as(a);
    const stored = JSON.parse(JSON.stringify(await api.request("/api/v1/identity-key"))) as { publicKey: string; privateKeyCiphertext: string };
    const wire = { public_key: stored.publicKey, private_key_ciphertext: stored.privateKeyCiphertext };
    const other = (await generateIdentityKeyPair()).publicKey;
    clearIdentityCache();
    double.faults([{ method: "GET", path: "/api/v1/identity-key", status: 200, body: JSON.stringify(tamper(wire, other)), times: 1 }]);
    const [err, log] = await since(() => ensureIdentity().catch((e: unknown) => e));
    expect(String((err as Error).message)).toContain(message);
    expect(log.filter((l) => l.startsWith("PUT /api/v1/identity-key"))).toEqual([]);
    await ensureIdentity();
    expect((await api.request<{ publicKey: string }>("/api/v1/identity-key")).publicKey).toBe(stored.publicKey);
    // Sealed under another vault's key: that is proof, and a new identity is published.
    a.vaultKey = randomBytes(32);
    clearIdentityCache();
    useVaultStore.setState({ key: a.vaultKey });
    await ensureIdentity();
    expect((await api.request<{ publicKey: string }>("/api/v1/identity-key")).publicKey).not.toBe(stored.publicKey);
  });
});

describe("the vault's scope", () => {
  it("an identity answered after the vault locked is not cached, and a refresh answered after sign-out stores nothing", async () => {
    const { member, ws, folder } = await team();
    await shareFolder(ws.id, folder.id);
    await as(member);
    clearIdentityCache();
    double.faults([{ method: "GET", path: "/api/v1/identity-key", delay_ms: 600, times: 1 }]);
    const before = double.requests().length;
    const load = ensureIdentity().catch((e: unknown) => e);
    await vi.waitFor(() => expect(double.requests().slice(before)).toContain("GET /api/v1/identity-key"));
    endVaultScope();
    expect(isStaleScope(await load)).toBe(true);
    expect(identityCached()).toBe(false);

    await ensureIdentity();
    double.faults([{ method: "GET", path: "/api/v1/workspaces/inventory", delay_ms: 600, times: 1 }]);
    const mark = double.requests().length;
    const refreshing = refresh();
    await vi.waitFor(() => expect(double.requests().slice(mark)).toContain("GET /api/v1/workspaces/inventory"));
    endAccountScope();
    await refreshing;
    expect(useWorkspacesStore.getState()).toMatchObject({ workspaces: [], inventories: {} });
    expect(identityCached()).toBe(false);
  });
});

describe("pinned identity keys", () => {
  it("flags a substituted key, wraps nothing to it, and wraps only after the owner confirms", async () => {
    const { owner, member } = await team();
    const evil = await generateIdentityKeyPair();
    swap({ [member.email]: evil.publicKey });
    await as(owner);
    const second = await createWorkspace("Second");
    await invite(second.id, member.email, "viewer");
    expect(useWorkspacesStore.getState().keyChanges.map((c) => c.email)).toEqual([member.email]);
    expect(toasts.some(([kind, text]) => kind === "warning" && text === `The identity key of ${member.email} changed`)).toBe(true);
    expect((await memberKeyStatus(member.email)).status).toBe("changed");

    await as(member);
    expect(await acceptInvite(await pendingToken())).toBe(false);
    await as(owner);
    await refresh(); // the automatic wrap skips a key that is not the pinned one
    const wraps = (await listMembers(second.id)).map((m) => m.wrappedWorkspaceKey).filter(Boolean);
    expect(wraps.length).toBe(1); // the owner's own
    expect(() => openBox(evil.privateKey, wraps[0]!)).toThrow();

    await confirmMemberKey(member.email);
    expect(useWorkspacesStore.getState().keyChanges).toEqual([]);
    const confirmed = (await listMembers(second.id)).find((m) => m.email === member.email)!;
    expect(openBox(evil.privateKey, confirmed.wrappedWorkspaceKey).length).toBe(32);
  });

  it("does not take a confirmation for a key that changed again after the notice", async () => {
    const { owner, member } = await team();
    swap({ [member.email]: (await generateIdentityKeyPair()).publicKey });
    await as(owner);
    await memberKeyStatus(member.email);
    swap({ [member.email]: (await generateIdentityKeyPair()).publicKey });
    await expect(confirmMemberKey(member.email)).rejects.toThrow(/changed again/);
  });
});

describe("sharing key files", () => {
  const PEM = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n";

  it("asks first, naming the file, then shares the key text without the path", async () => {
    const { member, ws, folder } = await team({ identityPath: "/home/me/.ssh/id_team" });
    keyFiles["/home/me/.ssh/id_team"] = PEM;
    const sharing = shareFolder(ws.id, folder.id);
    expect(await answerConfirm(true)).toContain("/home/me/.ssh/id_team");
    expect(await sharing).toBe(true);
    await as(member);
    await refresh();
    expect(decryptSharedSecret(sharedServers()[0]!)).toEqual({ privateKey: PEM });
  });

  it("sends nothing when the question is declined", async () => {
    const { ws, folder } = await team({ privateKey: PEM });
    const [sent, log] = await since(async () => {
      const sharing = shareFolder(ws.id, folder.id);
      expect(await answerConfirm(false)).toContain("the pasted key of web");
      return sharing;
    });
    expect(sent).toBe(false);
    expect(log.some((l) => l.includes("share-folder"))).toBe(false);
  });

  it("shares an unreadable key file's path with the warning", async () => {
    const { member, ws, folder } = await team({ identityPath: "/missing/id_rsa" });
    expect(await shareFolder(ws.id, folder.id)).toBe(true);
    expect(toasts).toContainEqual([
      "warning",
      "A shared host uses a key file on this computer",
      { description: "Teammates may be asked for the key. Paste the PEM into the server profile and share again." },
    ]);
    await as(member);
    await refresh();
    expect(decryptSharedSecret(sharedServers()[0]!)).toEqual({ identityPath: "/missing/id_rsa" });
  });
});

describe("an owner's edits", () => {
  it("re-seal an edited shared server once after a burst, and moving it out of the shared folder removes it", async () => {
    const { owner, member, ws, folder, web } = await team();
    await shareFolder(ws.id, folder.id);
    await settled(); // the saves made while setting up
    const before = double.requests().length;
    saveServer({ id: web.id, label: "web-renamed" });
    saveServer({ id: web.id, host: "web2.internal" });
    await settled();
    expect(double.requests().slice(before).filter((l) => l.includes("share-folder")).length).toBe(1);
    await as(member);
    await refresh();
    expect(sharedServers()[0]).toMatchObject({ label: "web-renamed", host: "web2.internal" });

    await as(owner);
    const moved = double.requests().length;
    saveServer({ id: web.id, folder: null });
    await settled();
    expect(double.requests().slice(moved)).toContain(`DELETE /api/v1/workspaces/${ws.id}/servers/${web.id}/secret`);
    await as(member);
    await refresh();
    expect(sharedServers()).toEqual([]);
  });

  it.each(["the server", "its folder"])("deleting %s unshares it: the member no longer lists the server nor opens its secret, the owner sees no shared row", async (what) => {
    const { owner, member, ws, folder, web } = await team();
    await shareFolder(ws.id, folder.id);
    await settled();
    await as(member);
    await refresh();
    const view = viewOf("web")!;
    expect(decryptSharedSecret(view).password).toBe("s3cret");

    await as(owner);
    if (what === "the server") deleteServer(web.id);
    else deleteFolder(folder.id);
    await settled();
    await vi.waitFor(() => expect(useInventoryStore.getState().syncing).toBe(false));
    await refresh();
    expect(sharedServers()).toEqual([]);
    await as(member);
    await refresh();
    expect(sharedServers()).toEqual([]);
    // The service holds no sealed copy for the member any more.
    expect(useWorkspacesStore.getState().inventories[ws.id]!.servers).toEqual([]);
  });
});
