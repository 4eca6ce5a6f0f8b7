import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { useVaultStore } from "./persisted";
import { ensureVaultUnlocked, useVaultPromptStore } from "./gate";
import * as vault from "./store";
import { CHEAP_KDF, platform, resetPlatform, restart } from "./testKit";
import { VaultHost } from "./VaultHost";

vi.mock("@/lib/vaultKeychain", async () => (await import("./testKit")).keychainModule);
vi.mock("@/lib/ipc", async (original) => ({ ...(await original<object>()), presence: (await import("./testKit")).presenceModule }));

beforeEach(() => {
  resetPlatform();
  vault.resetVaultRuntimeForTests();
  vault.vaultConfig.kdfCost = CHEAP_KDF;
  useVaultPromptStore.setState({ request: null, manualOpen: false });
});

describe("the vault dialog", () => {
  it("three waiting features see one unlock dialog and all get its answer", async () => {
    await vault.enableProtection("a long master secret", "high");
    restart();
    render(<VaultHost />);
    const asks = [ensureVaultUnlocked(), ensureVaultUnlocked(), ensureVaultUnlocked()];
    expect(await screen.findByText("Unlock the vault")).toBeInTheDocument();
    expect(screen.getAllByTestId("vault-dialog")).toHaveLength(1);
    const user = userEvent.setup();
    await user.type(screen.getByTestId("vault-secret"), "not the secret");
    await user.click(screen.getByTestId("vault-unlock"));
    expect(await screen.findByTestId("vault-error")).toHaveTextContent("Wrong master password.");
    await user.clear(screen.getByTestId("vault-secret"));
    await user.type(screen.getByTestId("vault-secret"), "a long master secret{Enter}");
    expect(await Promise.all(asks)).toEqual([true, true, true]);
    await waitFor(() => expect(screen.queryByTestId("vault-dialog")).toBeNull());
  });

  it("enabling: a mismatched confirmation changes nothing; a PIN shows the kit, and closing it still resolves true", async () => {
    render(<VaultHost />);
    act(() => useVaultPromptStore.getState().openManual());
    const user = userEvent.setup();
    expect(await screen.findByText("Enable vault protection")).toBeInTheDocument();
    expect(screen.getByTestId("vault-no-presence")).toBeInTheDocument(); // Low on a computer without an owner prompt
    await user.type(screen.getByTestId("vault-secret"), "2468");
    await user.type(screen.getByTestId("vault-confirm"), "2469");
    await user.click(screen.getByTestId("vault-enable"));
    expect(await screen.findByTestId("vault-error")).toHaveTextContent("The two secrets do not match.");
    expect(vault.isInitialised()).toBe(false);

    await user.clear(screen.getByTestId("vault-confirm"));
    await user.type(screen.getByTestId("vault-confirm"), "2468");
    await user.click(screen.getByTestId("vault-enable"));
    const words = await screen.findByTestId("vault-kit-words");
    expect(words.textContent!.split(" ")).toHaveLength(24);
    expect(vault.protectionLevel()).toBe("low");
    await user.click(screen.getByLabelText("Close"));
    await waitFor(() => expect(useVaultPromptStore.getState().manualOpen).toBe(false));

    // The kit restores the vault after a lock.
    vault.lock();
    expect(vault.unlockWithRecoveryKit(words.textContent!)).toBe(true);
  });

  it("recover: without an account wrap only the kit field shows, and Restore opens the vault with it", async () => {
    await vault.ensureReady();
    const { encodeRecoveryKit } = await import("@/lib/crypto/vault");
    const kit = encodeRecoveryKit(useVaultStore.getState().key!);
    vault.lock();
    platform.keyring = null;
    render(<VaultHost />);
    act(() => useVaultPromptStore.getState().openManual());
    expect(await screen.findByText("Restore your saved credentials")).toBeInTheDocument();
    expect(screen.queryByText("Use a recovery kit")).toBeNull();
    const restoreButton = screen.getByTestId("vault-restore");
    expect(restoreButton).toBeDisabled();
    const user = userEvent.setup();
    await user.click(screen.getByTestId("vault-kit"));
    await user.paste(`  ${kit}  `);
    expect(restoreButton).toBeEnabled();
    await user.click(restoreButton);
    await waitFor(() => expect(vault.isUnlocked()).toBe(true));
  });

  it("Lock now from the manage view locks and closes; a request shown meanwhile gets false on Later", async () => {
    await vault.enableProtection("a long master secret", "medium");
    render(<VaultHost />);
    act(() => useVaultPromptStore.getState().openManual());
    expect(await screen.findByText("Vault protection")).toBeInTheDocument();
    const user = userEvent.setup();
    await user.click(screen.getByTestId("vault-lock-now"));
    expect(vault.isUnlocked()).toBe(false);
    await waitFor(() => expect(screen.queryByTestId("vault-dialog")).toBeNull());

    const ask = ensureVaultUnlocked();
    expect(await screen.findByText("Unlock the vault")).toBeInTheDocument();
    await user.click(screen.getByText("Later"));
    expect(await ask).toBe(false);
  });

  it("without a keyring, the first need of a secret opens the enable view with the reason", async () => {
    platform.noKeyring = true;
    render(<VaultHost />);
    const ask = ensureVaultUnlocked();
    expect(await screen.findByText("Enable vault protection")).toBeInTheDocument();
    expect(screen.getByTestId("vault-needs-secret")).toBeInTheDocument();
    await userEvent.setup().click(screen.getByText("Later"));
    expect(await ask).toBe(false);
  });
});
