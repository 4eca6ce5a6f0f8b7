// The Authentication tab's line on the vault, over the real vault and a stand-in key store.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { render, screen } from "@testing-library/react";
import * as vaultStore from "@/features/vault/store";
import { addServer, CHEAP_KDF, platform, resetPlatform, restart } from "@/features/vault/testKit";
import { formFromProfile } from "./serverForm";
import { AuthenticationTab } from "./ServerDialogTabs";

vi.mock("@/lib/vaultKeychain", async () => (await import("@/features/vault/testKit")).keychainModule);

const SEALS = "Credentials are encrypted with AES-256-GCM before they leave this screen.";
const KEY_GONE = "The key that encrypts credentials is not available — open the shield in the title bar to restore it.";
const LOCKED = "The vault is locked — unlock it to save credentials.";

beforeEach(() => {
  resetPlatform();
  vaultStore.resetVaultRuntimeForTests();
  vaultStore.vaultConfig.kdfCost = CHEAP_KDF;
});

/** A level-off vault holding one sealed secret when `sealed`, after a restart that lost its remembered key. */
async function offVaultWithoutKey(sealed: boolean) {
  await vaultStore.ensureReady();
  if (sealed) addServer("srv", { secretCiphertext: vaultStore.encrypt("srv", { password: "pw" }) });
  restart();
  platform.keyring = null;
}

const statusLine = () => {
  render(<AuthenticationTab form={formFromProfile(undefined, null)} set={() => {}} setForm={() => {}} full onSubmit={() => {}} />);
  return screen.getByText(/AES-256-GCM|not available|is locked/).textContent;
};

describe("the Authentication tab's vault line", () => {
  it.each([
    ["the first start, before any vault or secret", async () => {}, SEALS],
    ["an open level-off vault", () => vaultStore.ensureReady(), SEALS],
    ["a level-off vault whose key is gone, nothing sealed under it", () => offVaultWithoutKey(false), SEALS],
    ["a level-off vault whose key is gone, with a sealed secret", () => offVaultWithoutKey(true), KEY_GONE],
    [
      "a locked vault under a master password",
      async () => {
        await vaultStore.enableProtection("correct horse battery", "medium");
        vaultStore.lock();
      },
      LOCKED,
    ],
  ])("%s", async (_case, arrange, expected) => {
    await arrange();
    expect(statusLine()).toBe(expected);
  });
});
