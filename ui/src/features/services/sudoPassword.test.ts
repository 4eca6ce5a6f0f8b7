import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { sessionSnapshot } from "@/test/snapshots";
import { useSessionsStore } from "@/stores/sessions";
import { useVaultPromptStore } from "@/features/vault/gate";
import * as vault from "@/features/vault/store";
import { addServer, CHEAP_KDF, resetPlatform } from "@/features/vault/testKit";
import { ensureSudoPasswordForSession, provideSharedServerSecrets, type SharedServerSecrets } from "./sudoPassword";

vi.mock("@/lib/vaultKeychain", async () => (await import("@/features/vault/testKit")).keychainModule);
vi.mock("@/lib/ipc", async (original) => ({
  ...(await original<object>()),
  presence: (await import("@/features/vault/testKit")).presenceModule,
}));

const MASTER = "correct horse battery staple 42";

function session(id: string, profileId: string | null) {
  useSessionsStore.getState().add(sessionSnapshot(id, profileId), id);
}

/** A vault with a master secret (so a restart needs the unlock dialog), holding the given secrets. */
async function vaultWith(secrets: Record<string, { sudoPassword?: string; password?: string }>) {
  await vault.enableProtection(MASTER, "medium");
  for (const [id, secret] of Object.entries(secrets)) addServer(id, { secretCiphertext: vault.encrypt(id, secret) });
}

/** Answers the pending unlock dialog: unlocking with the master secret, or dismissing it. */
async function answerDialog(unlock: boolean) {
  await vi.waitFor(() => expect(useVaultPromptStore.getState().request).not.toBeNull());
  if (unlock) expect(await vault.unlock(MASTER)).toBe(true);
  useVaultPromptStore.getState().resolveUnlock(unlock);
}

beforeEach(() => {
  resetPlatform();
  vault.resetVaultRuntimeForTests();
  vault.vaultConfig.kdfCost = CHEAP_KDF;
  useVaultPromptStore.setState({ request: null, manualOpen: false });
  useSessionsStore.setState({ sessions: {}, order: [], activeSessionId: null, broadcastEnabled: false, broadcastTargets: [] });
});

afterEach(() => provideSharedServerSecrets(null));

describe("ensureSudoPasswordForSession", () => {
  it("answers the profile's stored sudo password, trimmed; blanks and absent ones count as none", async () => {
    await vaultWith({ p1: { sudoPassword: "  s3cret \t" }, p2: { sudoPassword: "   " }, p3: { password: "login" } });
    session("s1", "p1");
    session("s2", "p2");
    session("s3", "p3");
    expect(await ensureSudoPasswordForSession("s1")).toBe("s3cret");
    expect(await ensureSudoPasswordForSession("s2")).toBeNull();
    expect(await ensureSudoPasswordForSession("s3")).toBeNull();
  });

  it("answers null at once, without a dialog, for unknown sessions, the local profile and servers with no secret", async () => {
    await vaultWith({});
    addServer("bare");
    vault.lock();
    session("local", "local");
    session("none", null);
    session("bare", "bare");
    for (const id of ["nope", "local", "none", "bare"]) expect(await ensureSudoPasswordForSession(id)).toBeNull();
    expect(useVaultPromptStore.getState().request).toBeNull();
  });

  it("asks to unlock a locked vault: yes gives the password, no gives null", async () => {
    await vaultWith({ p1: { sudoPassword: "pw" } });
    session("s1", "p1");
    vault.lock();
    const declined = ensureSudoPasswordForSession("s1");
    await answerDialog(false);
    expect(await declined).toBeNull();

    const accepted = ensureSudoPasswordForSession("s1");
    await answerDialog(true);
    expect(await accepted).toBe("pw");
  });

  it("shares one unlock dialog among concurrent callers", async () => {
    await vaultWith({ p1: { sudoPassword: "one" }, p2: { sudoPassword: "two" } });
    session("s1", "p1");
    session("s2", "p2");
    vault.lock();
    const seen: unknown[] = [];
    const unsubscribe = useVaultPromptStore.subscribe((s) => {
      if (s.request && !seen.includes(s.request)) seen.push(s.request);
    });
    const all = Promise.all([ensureSudoPasswordForSession("s1"), ensureSudoPasswordForSession("s2"), ensureSudoPasswordForSession("s1")]);
    await answerDialog(true);
    expect(await all).toEqual(["one", "two", "one"]);
    unsubscribe();
    expect(seen).toHaveLength(1);
  });

  it("falls back to the shared copy through the workspaces' hook, and gives null when it cannot be opened", async () => {
    await vaultWith({ p1: { password: "login only" } });
    session("s1", "p1");
    session("s2", "p2");
    const decryptSharedSecret = vi.fn<SharedServerSecrets["decryptSharedSecret"]>(async (v) => {
      if (v.id === "p2") throw new Error("no workspace key");
      return { sudoPassword: ` shared-${v.id} ` };
    });
    // None until the workspaces feature provides one.
    expect(await ensureSudoPasswordForSession("s2")).toBeNull();
    provideSharedServerSecrets({
      sharedServers: () => [
        { id: "p1", workspaceSecretCiphertext: "" },
        { id: "p1", workspaceSecretCiphertext: "sealed-1" },
        { id: "p2", workspaceSecretCiphertext: "sealed-2" },
      ],
      decryptSharedSecret,
    });
    expect(await ensureSudoPasswordForSession("s1")).toBe("shared-p1");
    expect(decryptSharedSecret).toHaveBeenCalledWith({ id: "p1", workspaceSecretCiphertext: "sealed-1" });
    expect(await ensureSudoPasswordForSession("s2")).toBeNull();
  });
});
