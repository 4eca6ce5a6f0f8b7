import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  createVault,
  decryptSecret,
  encodeRecoveryKit,
  encodeVaultKey,
  encryptSecret,
  KdfParametersError,
  type VaultParameters,
} from "@/lib/crypto/vault";
import { useInventoryStore } from "@/stores/inventory";
import { persistHandle } from "@/stores/persist";
import { useAuthStore } from "@/features/account/persisted";
import { useVaultStore } from "./persisted";
import { ensureVaultUnlocked, startVaultIdleLock, useVaultPromptStore } from "./gate";
import { validateMasterSecret } from "./policy";
import * as vault from "./store";
import { addServer, CHEAP_KDF, platform, resetPlatform, restart } from "./testKit";

vi.mock("@/lib/vaultKeychain", async () => (await import("./testKit")).keychainModule);
vi.mock("@/lib/ipc", async (original) => ({ ...(await original<object>()), presence: (await import("./testKit")).presenceModule }));

const secretOf = (id: string) => (useInventoryStore.getState().servers[id] as { secretCiphertext?: string }).secretCiphertext ?? "";

function saveSecret(id: string, password: string) {
  addServer(id, { secretCiphertext: vault.encrypt(id, { password }) });
}

beforeEach(() => {
  resetPlatform();
  vault.resetVaultRuntimeForTests();
  vault.vaultConfig.kdfCost = CHEAP_KDF;
  useVaultPromptStore.setState({ request: null, manualOpen: false });
});

afterEach(() => {
  vi.useRealTimers();
});

describe("protection levels across a restart", () => {
  it("off: a vault is made silently, remembered by the key store, and reopens after a restart", async () => {
    expect(await vault.ensureReady()).toBe(true);
    expect(vault.protectionLevel()).toBe("off");
    const key = useVaultStore.getState().key!;
    expect(platform.keyring).toBe(encodeVaultKey(key));
    saveSecret("srv", "pw-off");

    restart();
    expect(vault.isUnlocked()).toBe(false);
    await vault.bootstrapVault();
    expect(vault.isUnlocked()).toBe(true);
    expect(vault.decrypt("srv", secretOf("srv"))).toEqual({ password: "pw-off" });
  });

  it("off with the remembered key gone: recovery when secrets exist, a fresh vault when none do", async () => {
    await vault.ensureReady();
    const kit = encodeRecoveryKit(useVaultStore.getState().key!);
    saveSecret("srv", "pw");
    restart();
    platform.keyring = null;
    expect(await vault.ensureReady()).toBe(false);
    expect(vault.needsRecovery()).toBe(true);
    expect(vault.needsUnlockPrompt()).toBe(false);
    expect(vault.unlockWithRecoveryKit("  " + kit.replace(/ /g, "\n ") + " ")).toBe(true);
    expect(vault.decrypt("srv", secretOf("srv"))).toEqual({ password: "pw" });

    // Nothing sealed and signed out: nothing to lose, so a new vault replaces the old.
    useInventoryStore.setState({ servers: {} });
    const before = useVaultStore.getState().parameters;
    restart();
    platform.keyring = null;
    expect(await vault.ensureReady()).toBe(true);
    expect(useVaultStore.getState().parameters).not.toEqual(before);
  });

  it("off while signed in with the key gone asks for recovery instead of resetting", async () => {
    await vault.ensureReady();
    restart();
    platform.keyring = null;
    useAuthStore.setState({ tokens: { access: "a", refresh: "r" } });
    expect(await vault.ensureReady()).toBe(false);
    expect(vault.needsRecovery()).toBe(true);
  });

  it("low: the key store reopens it; after a lock the PIN is asked, presence being unavailable here", async () => {
    const kit = await vault.enableProtection("2468", "low");
    expect(kit.split(" ")).toHaveLength(24);
    expect(platform.keyring).not.toBeNull();
    saveSecret("srv", "pw-low");

    restart();
    expect(await vault.ensureReady()).toBe(true);
    vault.lock();
    expect(useVaultStore.getState().unlockedAuthGeneration).toBe(-1);
    expect(await vault.ensureReady()).toBe(false);
    expect(platform.presencePrompts).toBe(0); // never shown where presence_available says no
    expect(vault.needsUnlockPrompt()).toBe(true);
    expect(await vault.unlock("1357")).toBe(false);
    expect(await vault.unlock("2468")).toBe(true);
    expect(vault.decrypt("srv", secretOf("srv"))).toEqual({ password: "pw-low" });
  });

  it("low with presence available: a confirmed prompt opens it, a cancelled one leaves the PIN", async () => {
    platform.presenceAvailable = true;
    await vault.enableProtection("2468", "low");
    vault.lock();
    platform.presenceAnswer = false;
    expect(await vault.ensureReady()).toBe(false);
    platform.presenceAnswer = true;
    expect(await vault.ensureReady()).toBe(true);
    expect(platform.presencePrompts).toBe(2);
  });

  it.each(["medium", "high"] as const)("%s: the key is never remembered; every start asks for the master password", async (level) => {
    await vault.enableProtection("a long master secret", level);
    expect(platform.keyring).toBeNull();
    saveSecret("srv", `pw-${level}`);
    restart();
    expect(await vault.ensureReady()).toBe(false);
    expect(vault.needsUnlockPrompt()).toBe(true);
    expect(await vault.unlock("wrong password!")).toBe(false);
    expect(await vault.unlock("a long master secret")).toBe(true);
    expect(platform.keyring).toBeNull();
    expect(vault.decrypt("srv", secretOf("srv"))).toEqual({ password: `pw-${level}` });
  });

  it("the settings file holds only sealed text", async () => {
    await vault.enableProtection("a long master secret", "high");
    saveSecret("srv", "plain-password-123");
    // The inventory's writes are a second apart; what the file holds once they are out.
    await Promise.all([persistHandle(useInventoryStore).flush(), persistHandle(useVaultStore).flush()]);
    const key = encodeVaultKey(useVaultStore.getState().key!);
    const written = Object.values(window.localStorage).join("\n");
    expect(written).toContain(useVaultStore.getState().parameters!.verifier as string);
    expect(written).toContain(secretOf("srv"));
    expect(written).not.toContain("plain-password-123");
    expect(written).not.toContain(key);
  });
});

describe("turning protection on and off", () => {
  it("refuses to enable while a vault exists but is locked", async () => {
    await vault.enableProtection("a long master secret", "high");
    vault.lock();
    const before = useVaultStore.getState().parameters;
    await expect(vault.enableProtection("another secret!!", "high")).rejects.toThrow("The vault is locked.");
    expect(useVaultStore.getState().parameters).toBe(before);
  });

  it("enabling keeps the key and drops the account wrap; turning off keeps credentials readable", async () => {
    await vault.ensureReady();
    const key = useVaultStore.getState().key!;
    saveSecret("srv", "pw");
    useVaultStore.setState((s) => ({ parameters: { ...s.parameters!, wrappedVaultKey: "x", accountWrapSalt: "y" } }));
    await vault.enableProtection("a long master secret", "medium");
    expect(useVaultStore.getState().key).toEqual(key);
    expect(vault.hasAccountWrap()).toBe(false);
    expect(platform.keyring).toBeNull();

    await vault.disableProtection();
    expect(vault.protectionLevel()).toBe("off");
    expect(vault.hasAccountWrap()).toBe(false);
    restart();
    expect(await vault.ensureReady()).toBe(true);
    expect(vault.decrypt("srv", secretOf("srv"))).toEqual({ password: "pw" });
  });

  it.each([
    ["12a4", "low", "Use digits only for the PIN."],
    ["123", "low", "Use at least 4 digits."],
    ["1234", "low", undefined],
    ["short", "medium", "Use at least 6 characters — this password protects every credential."],
    ["123456789", "high", "Use at least 10 characters — this password protects every credential."],
    ["anything", "off", undefined],
  ] as const)("validates %j at %s", (secret, level, message) => {
    expect(validateMasterSecret(secret, level)).toBe(message);
  });
});

describe("without a keyring", () => {
  beforeEach(() => {
    platform.noKeyring = true;
  });

  it("no level-off vault is made; the gate asks for a master secret first", async () => {
    expect(await vault.ensureReady()).toBe(false);
    expect(vault.isInitialised()).toBe(false);
    expect(vault.needsProtectionToStart()).toBe(true);
    expect(vault.useVaultRuntime.getState().keyStoreError).toMatch(/keyring/);
    const answer = ensureVaultUnlocked();
    await vi.waitFor(() => expect(useVaultPromptStore.getState().request?.mode).toBe("enable"));
    useVaultPromptStore.getState().resolveUnlock(false);
    expect(await answer).toBe(false);
  });

  it("a PIN vault still opens after a restart, and turning protection off is refused", async () => {
    await vault.enableProtection("2468", "low");
    saveSecret("srv", "pw");
    await expect(vault.disableProtection()).rejects.toThrow(vault.NO_KEY_STORE_FOR_OFF);
    expect(vault.protectionLevel()).toBe("low");
    restart();
    expect(await vault.ensureReady()).toBe(false);
    expect(vault.needsUnlockPrompt()).toBe(true);
    expect(await vault.unlock("2468")).toBe(true);
    expect(vault.decrypt("srv", secretOf("srv"))).toEqual({ password: "pw" });
  });

  it("forgetting saved credentials leaves no unrememberable vault behind", async () => {
    await vault.enableProtection("a long master secret", "high");
    saveSecret("srv", "pw");
    vault.lock();
    await vault.resetVault();
    expect(secretOf("srv")).toBe("");
    expect(vault.isInitialised()).toBe(false);
    expect(vault.needsProtectionToStart()).toBe(true);
  });
});

describe("the unlock gate", () => {
  it("three concurrent requests get one dialog and one answer", async () => {
    await vault.enableProtection("a long master secret", "high");
    vault.lock();
    const asks = [ensureVaultUnlocked(), ensureVaultUnlocked(), ensureVaultUnlocked()];
    await vi.waitFor(() => expect(useVaultPromptStore.getState().request).not.toBeNull());
    const request = useVaultPromptStore.getState().request!;
    expect(request.mode).toBe("unlock");
    expect(await vault.unlock("a long master secret")).toBe(true);
    useVaultPromptStore.getState().resolveUnlock(true);
    expect(await Promise.all(asks)).toEqual([true, true, true]);
    expect(useVaultPromptStore.getState().request).toBeNull();
    expect(await ensureVaultUnlocked()).toBe(true);
  });

  it("asks for recovery at level off without the key, and answers false when dismissed", async () => {
    await vault.ensureReady();
    saveSecret("srv", "pw");
    restart();
    platform.keyring = null;
    const ask = ensureVaultUnlocked();
    await vi.waitFor(() => expect(useVaultPromptStore.getState().request?.mode).toBe("recover"));
    useVaultPromptStore.getState().resolveUnlock(false);
    expect(await ask).toBe(false);
  });
});

describe("idle lock", () => {
  it.each([
    ["high", 300_000],
    ["medium", 900_000],
  ] as const)("locks %s after %i ms without input, and input re-arms it", async (level, ms) => {
    await vault.enableProtection("a long master secret", level);
    vi.useFakeTimers();
    const stop = startVaultIdleLock();
    try {
      vi.advanceTimersByTime(ms - 1000);
      window.dispatchEvent(new KeyboardEvent("keydown"));
      vi.advanceTimersByTime(ms - 1000);
      expect(vault.isUnlocked()).toBe(true);
      vi.advanceTimersByTime(1000);
      expect(vault.isUnlocked()).toBe(false);
    } finally {
      stop();
    }
  });

  it("never locks at off or low", async () => {
    await vault.enableProtection("2468", "low");
    vi.useFakeTimers();
    const stop = startVaultIdleLock();
    vi.advanceTimersByTime(3_600_000);
    stop();
    expect(vault.isUnlocked()).toBe(true);
  });
});

describe("adopting another vault's key", () => {
  async function otherVault(): Promise<{ parameters: VaultParameters; key: Uint8Array }> {
    const made = await createVault("the account's vault pw", "medium", CHEAP_KDF);
    return { key: made.key, parameters: { ...made.parameters, keyVersion: 1, createdAt: "2024-01-01T00:00:00Z", updatedAt: "2024-01-01T00:00:00Z" } };
  }

  it("re-seals local secrets under the adopted key instead of stranding them", async () => {
    await vault.ensureReady();
    saveSecret("local-1", "first");
    saveSecret("local-2", "second");
    const other = await otherVault();
    // A record that came from the other vault is left as it is.
    addServer("cloud-1", { secretCiphertext: encryptSecret(other.key, "cloud-1", { password: "cloud" }) });

    await vault.applyPulledParameters(other.parameters);
    expect(vault.isUnlocked()).toBe(false);
    expect(await vault.unlock("the account's vault pw")).toBe(true);
    for (const [id, pw] of [["local-1", "first"], ["local-2", "second"], ["cloud-1", "cloud"]]) {
      expect(decryptSecret(other.key, id, secretOf(id))).toEqual({ password: pw });
    }
    expect(useInventoryStore.getState().dirty.servers).toEqual(expect.arrayContaining(["local-1", "local-2"]));
    expect(useInventoryStore.getState().dirty.servers).not.toContain("cloud-1");
  });

  it("refuses to adopt while local secrets are sealed under a key it cannot reach", async () => {
    await vault.enableProtection("a long master secret", "high");
    saveSecret("srv", "pw");
    vault.lock();
    const before = useVaultStore.getState().parameters;
    const other = await otherVault();
    await expect(vault.applyPulledParameters(other.parameters)).rejects.toThrow(/Unlock the vault first/);
    expect(useVaultStore.getState().parameters).toBe(before);
  });

  it("refuses a pulled record with unbounded key-derivation costs and changes nothing", async () => {
    await vault.ensureReady();
    const before = useVaultStore.getState().parameters;
    const other = await otherVault();
    await expect(vault.applyPulledParameters({ ...other.parameters, kdfMemoryKib: 64 * 1024 * 1024 })).rejects.toThrow(KdfParametersError);
    await expect(vault.applyPulledParameters({ ...other.parameters, kdfIterations: 1 << 20 })).rejects.toThrow(KdfParametersError);
    expect(useVaultStore.getState().parameters).toBe(before);
  });

  it("a stored record with a hostile cost refuses to unlock with a clear message", async () => {
    await vault.enableProtection("a long master secret", "high");
    vault.lock();
    useVaultStore.setState((s) => ({ parameters: { ...s.parameters!, kdfIterations: 100000 } }));
    await expect(vault.unlock("a long master secret")).rejects.toThrow(/outside the safe range/);
  });
});

describe("key files", () => {
  it("embedIdentityKey leaves the secret unchanged when the file cannot be read", async () => {
    const s = { identityPath: "/nonexistent/key" };
    expect(await vault.embedIdentityKey(s)).toEqual(s);
    expect(await vault.embedIdentityKey({ identityPath: "/k", privateKey: "PEM" })).toEqual({ identityPath: "/k", privateKey: "PEM" });
  });
});
