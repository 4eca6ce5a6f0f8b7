// The vault dialog's state and actions, shared by the screen of each mode so that moving between
// them (managing to turning off, forgetting to enabling) keeps what was typed, as one dialog does.

import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { toast } from "sonner";
import { errorMessage } from "@/lib/ipc";
import { useAuthStore } from "@/features/account/persisted";
import { useVaultStore } from "./persisted";
import { protectionLevelToSlider, sliderToProtectionLevel, validateMasterSecret, type VaultProtectionLevel } from "./policy";
import * as vault from "./store";
import type { VaultDialogMode } from "./gate";

// A cache: whether presence checks are available does not change while the page runs.
let presenceAnswer: Promise<boolean> | null = null;

function usePresenceAvailable(): boolean {
  const [available, setAvailable] = useState(false);
  useEffect(() => {
    let live = true;
    presenceAnswer ??= vault.presenceAvailable();
    void presenceAnswer.then((v) => live && setAvailable(v));
    return () => {
      live = false;
    };
  }, []);
  return available;
}

/** For tests: ask the core again next time. */
export function forgetPresenceAnswer(): void {
  presenceAnswer = null;
}

export function useVaultDialog(initialMode: VaultDialogMode, onClose: () => void, onResolved: (unlocked: boolean) => void) {
  const [mode, setMode] = useState<VaultDialogMode>(initialMode);
  useEffect(() => setMode(initialMode), [initialMode]);
  useVaultStore((s) => s.parameters);
  useVaultStore((s) => s.key);
  const signedIn = useAuthStore((s) => !!s.tokens);
  const keyStoreFailed = vault.useVaultRuntime((s) => s.keyStoreFailed);
  const presenceAvailable = usePresenceAvailable();

  const level = vault.protectionLevel();
  const [secret, setSecret] = useState("");
  const [confirm, setConfirm] = useState("");
  const [accountPassword, setAccountPassword] = useState("");
  const [slider, setSlider] = useState(level === "off" ? 1 : protectionLevelToSlider(level));
  const [kit, setKit] = useState<string | null>(null);
  const [useKit, setUseKit] = useState(false);
  const [typedKit, setTypedKit] = useState("");
  const [turningOff, setTurningOff] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const finished = useRef(false);

  const selected: VaultProtectionLevel = sliderToProtectionLevel(slider);
  const secretLabel = selected === "low" ? "PIN" : "Master password";
  const kitInUse = useKit || (mode === "recover" && !vault.hasAccountWrap());

  const finish = (unlocked: boolean) => {
    if (finished.current) return;
    finished.current = true;
    setSecret("");
    setConfirm("");
    setAccountPassword("");
    setTypedKit("");
    onResolved(unlocked);
    onClose();
  };

  const act = async (action: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (err) {
      setError(errorMessage(err));
    } finally {
      setBusy(false);
    }
  };

  const enable = () =>
    act(async () => {
      const invalid = validateMasterSecret(secret, selected);
      if (invalid) throw new Error(invalid);
      if (secret !== confirm) throw new Error("The two secrets do not match.");
      const made = await vault.enableProtection(secret, selected);
      setSecret("");
      setConfirm("");
      setKit(made);
      toast.success("Vault protection enabled");
    });

  const unlock = () =>
    act(async () => {
      if (kitInUse) {
        if (!vault.unlockWithRecoveryKit(typedKit.trim())) throw new Error("That recovery kit does not match this vault.");
      } else if (!(await vault.unlock(secret))) throw new Error("Wrong master password.");
      toast.success("Vault unlocked");
      finish(true);
    });

  const restore = () =>
    act(async () => {
      if (kitInUse) {
        if (!vault.unlockWithRecoveryKit(typedKit.trim())) throw new Error("That recovery kit does not match this vault.");
      } else {
        if (!(await vault.unlockWithAccountPassword(accountPassword))) throw new Error("That account password does not unwrap this vault.");
        await vault.ensureAccountWrap(accountPassword);
      }
      toast.success("Saved credentials restored");
      finish(true);
    });

  const forget = () =>
    act(async () => {
      await vault.resetVault();
      toast.success("Saved credentials cleared — you will be asked once per server again");
      if (vault.isUnlocked()) finish(true);
      // No keyring: no vault could start without a secret, so ask for one now.
      else setMode("enable");
    });

  const turnOff = () =>
    act(async () => {
      await vault.disableProtection(signedIn ? accountPassword : undefined);
      toast.success("Master password turned off — saved credentials still work");
      finish(true);
    });

  const lockNow = () => {
    vault.lock();
    toast("Vault locked");
    finish(false);
  };

  const onEnter = (run: () => void) => (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && !busy) {
      e.preventDefault();
      run();
    }
  };

  const dismiss = () => {
    if (kit) finish(true);
    else finish(false);
  };

  return {
    mode,
    level,
    selected,
    secretLabel,
    kitInUse,
    signedIn,
    keyStoreFailed,
    presenceAvailable,
    fields: { secret, setSecret, confirm, setConfirm, accountPassword, setAccountPassword, typedKit, setTypedKit, slider, setSlider },
    kit,
    useKit,
    setUseKit,
    turningOff,
    setTurningOff,
    busy,
    error,
    setError,
    copied,
    setCopied,
    actions: { finish, enable, unlock, restore, forget, turnOff, lockNow, dismiss },
    onEnter,
  };
}

export type VaultDialogState = ReturnType<typeof useVaultDialog>;
