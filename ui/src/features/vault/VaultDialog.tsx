// The one vault dialog: enabling and managing protection, unlocking, the
// recovery kit, restoring saved credentials and, as a last resort, forgetting
// them.

import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Field, Input, Slider } from "@/components/ui/controls";
import { errorMessage } from "@/lib/ipc";
import { useAuthStore } from "@/features/account/persisted";
import { useVaultStore } from "./persisted";
import {
  minSecretLength,
  protectionLevelDescription,
  protectionLevelLabel,
  protectionLevelToSlider,
  sliderToProtectionLevel,
  validateMasterSecret,
  type VaultProtectionLevel,
} from "./policy";
import * as vault from "./store";
import type { VaultDialogMode } from "./gate";

export interface VaultDialogProps {
  mode: VaultDialogMode;
  onClose: () => void;
  onResolved: (unlocked: boolean) => void;
}

export function VaultDialog({ mode: initialMode, onClose, onResolved }: VaultDialogProps) {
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

  const doUnlock = () =>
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

  const errorLine = error ? (
    <div className="k-field-error" role="alert" data-testid="vault-error">
      {error}
    </div>
  ) : null;

  const levelSlider = (
    <div className="k-field" data-testid="vault-level">
      <div className="k-label">
        Protection level <strong>{protectionLevelLabel(selected)}</strong>
      </div>
      <Slider value={slider} min={1} max={3} step={1} onChange={setSlider} label="Protection level" testId="vault-slider" />
      <div className="k-field-hint" style={{ display: "flex", justifyContent: "space-between" }}>
        <span>Low</span>
        <span>Medium</span>
        <span>High</span>
      </div>
      <div className="k-field-hint">{protectionLevelDescription(selected)}</div>
      {selected === "low" && !presenceAvailable ? (
        <div className="k-field-hint" data-testid="vault-no-presence">
          This computer offers no owner-authentication prompt (fingerprint or system password), so Low asks for the PIN instead.
        </div>
      ) : null}
      {keyStoreFailed ? (
        <div className="k-field-hint" data-testid="vault-no-keyring">
          No keyring is available to remember the vault key ({vault.useVaultRuntime.getState().keyStoreError ?? "the keyring refused it"}), so the
          secret is asked for at every start.
        </div>
      ) : null}
    </div>
  );

  const secretField = (label: string, id: string, value: string, set: (v: string) => void, opts: { fresh: boolean; onEnter?: () => void; autoFocus?: boolean; lowPin?: boolean; hint?: ReactNode }) => (
    <Field label={label} htmlFor={id} hint={opts.hint}>
      <Input
        id={id}
        data-testid={id}
        type={opts.lowPin ? "text" : "password"}
        inputMode={opts.lowPin ? "numeric" : undefined}
        autoComplete={opts.fresh ? "new-password" : "current-password"}
        value={value}
        onChange={(e) => set(e.target.value)}
        onKeyDown={opts.onEnter ? onEnter(opts.onEnter) : undefined}
        data-autofocus={opts.autoFocus || undefined}
      />
    </Field>
  );

  const kitField = (onEnterRun?: () => void, hint?: ReactNode) => (
    <Field label="Recovery kit" htmlFor="vault-kit" hint={hint}>
      <Input
        id="vault-kit"
        data-testid="vault-kit"
        placeholder="word1 word2 …"
        spellCheck={false}
        value={typedKit}
        onChange={(e) => setTypedKit(e.target.value)}
        onKeyDown={onEnterRun ? onEnter(onEnterRun) : undefined}
        data-autofocus
      />
    </Field>
  );

  let title: string;
  let description: string;
  let body: ReactNode;
  let footer: ReactNode;

  if (kit) {
    title = "Save your recovery kit";
    description = "Write down these 24 words. Without them — or your master password — saved credentials cannot be recovered.";
    body = (
      <>
        <pre className="k-mono" data-testid="vault-kit-words" style={{ whiteSpace: "pre-wrap", userSelect: "text" }}>
          {kit}
        </pre>
        <Button
          onClick={() => {
            void navigator.clipboard
              ?.writeText(kit)
              .then(() => setCopied(true))
              .catch(() => setError("Could not copy to the clipboard."));
          }}
        >
          {copied ? "Copied" : "Copy to clipboard"}
        </Button>
        {errorLine}
      </>
    );
    footer = (
      <Button variant="primary" onClick={() => finish(true)} data-testid="vault-kit-done">
        I have stored it safely
      </Button>
    );
  } else if (mode === "recover") {
    title = "Restore your saved credentials";
    description = "This device no longer holds the key that decrypts them. Nothing was sent anywhere — it just has to be handed back.";
    const fieldEmpty = kitInUse ? typedKit.trim() === "" : accountPassword === "";
    body = (
      <>
        {kitInUse
          ? kitField(undefined, "The 24 words shown when protection was enabled")
          : secretField("Account password", "vault-account-password", accountPassword, setAccountPassword, {
              fresh: false,
              onEnter: () => !fieldEmpty && restore(),
              autoFocus: true,
              hint: "The password you sign in to Kavrin with",
            })}
        {vault.hasAccountWrap() ? (
          <Button
            variant="link"
            onClick={() => {
              setUseKit((v) => !v);
              setError(null);
            }}
          >
            {useKit ? "Use my account password instead" : "Use a recovery kit"}
          </Button>
        ) : null}
        {errorLine}
        <div className="k-field" style={{ marginTop: 16 }}>
          <div className="k-field-hint">
            No way back in? Server addresses and folders stay; only the stored passwords and keys are dropped, and Kavrin asks for them once per
            server again.
          </div>
          <Button variant="danger" onClick={() => void forget()} disabled={busy} data-testid="vault-forget">
            Forget saved credentials
          </Button>
        </div>
      </>
    );
    footer = (
      <>
        <Button onClick={dismiss}>Later</Button>
        <Button variant="primary" onClick={() => void restore()} disabled={busy || fieldEmpty} data-testid="vault-restore">
          Restore
        </Button>
      </>
    );
  } else if (mode === "manage" && turningOff) {
    title = "Turn off the master password";
    description = "Credentials stay encrypted on this device, but nothing has to be typed to use them.";
    body = (
      <>
        {signedIn ? (
          secretField("Account password", "vault-account-password", accountPassword, setAccountPassword, {
            fresh: false,
            onEnter: () => accountPassword && turnOff(),
            autoFocus: true,
            hint: "Lets your other devices decrypt the same credentials right after signing in",
          })
        ) : (
          <div className="k-field-hint">Sign in later and this device will hand your saved credentials to your phone and your other computers automatically.</div>
        )}
        {errorLine}
      </>
    );
    footer = (
      <>
        <Button onClick={() => setTurningOff(false)}>Back</Button>
        <Button variant="primary" onClick={() => void turnOff()} disabled={busy || (signedIn && !accountPassword)} data-testid="vault-turn-off-confirm">
          Turn off
        </Button>
      </>
    );
  } else if (mode === "manage") {
    title = "Vault protection";
    description = `Currently ${protectionLevelLabel(level).toLowerCase()}. ${protectionLevelDescription(level)}`;
    body = (
      <>
        {levelSlider}
        {secretField(secretLabel, "vault-secret", secret, setSecret, { fresh: true, autoFocus: true, lowPin: selected === "low" })}
        {secretField(`Confirm ${secretLabel.toLowerCase()}`, "vault-confirm", confirm, setConfirm, { fresh: true, onEnter: enable, lowPin: selected === "low" })}
        {errorLine}
        <div style={{ display: "flex", gap: 8 }}>
          <Button variant="primary" onClick={() => void enable()} disabled={busy} data-testid="vault-update">
            Update protection
          </Button>
          <Button
            onClick={() => {
              setError(null);
              setTurningOff(true);
            }}
            data-testid="vault-turn-off"
          >
            Turn off
          </Button>
        </div>
      </>
    );
    footer = (
      <>
        <Button onClick={dismiss}>Close</Button>
        <Button onClick={lockNow} data-testid="vault-lock-now">
          Lock now
        </Button>
      </>
    );
  } else if (mode === "enable") {
    title = "Enable vault protection";
    description = "Optional. Choose how often Kavrin asks for a secret before decrypting saved credentials.";
    const min = minSecretLength(selected);
    body = (
      <>
        {keyStoreFailed && !vault.isInitialised() ? (
          <div className="k-field-hint" data-testid="vault-needs-secret">
            This computer has no keyring that can remember the vault key, so saved credentials need a master password or PIN here.
          </div>
        ) : null}
        {levelSlider}
        {secretField(secretLabel, "vault-secret", secret, setSecret, {
          fresh: true,
          autoFocus: true,
          lowPin: selected === "low",
          hint: selected === "low" ? `Minimum ${min} digits` : `Minimum ${min} characters`,
        })}
        {secretField(`Confirm ${secretLabel.toLowerCase()}`, "vault-confirm", confirm, setConfirm, { fresh: true, onEnter: enable, lowPin: selected === "low" })}
        {errorLine}
      </>
    );
    footer = (
      <>
        <Button onClick={dismiss}>Later</Button>
        <Button variant="primary" onClick={() => void enable()} disabled={busy} data-testid="vault-enable">
          Enable protection
        </Button>
      </>
    );
  } else {
    title = "Unlock the vault";
    description = "Your master password decrypts saved credentials on this device.";
    body = (
      <>
        {kitInUse ? kitField(doUnlock) : secretField("Master password", "vault-secret", secret, setSecret, { fresh: false, onEnter: doUnlock, autoFocus: true })}
        <Button
          variant="link"
          onClick={() => {
            setUseKit((v) => !v);
            setError(null);
          }}
        >
          {useKit ? "Use master password instead" : "Use a recovery kit"}
        </Button>
        {errorLine}
      </>
    );
    footer = (
      <>
        <Button onClick={dismiss}>Later</Button>
        <Button variant="primary" onClick={() => void doUnlock()} disabled={busy} data-testid="vault-unlock">
          Unlock
        </Button>
      </>
    );
  }

  return (
    <Dialog open onOpenChange={(open) => !open && dismiss()}>
      <DialogContent title={title} description={description} testId="vault-dialog" footer={footer} width="sm">
        <div style={{ display: "flex", flexDirection: "column", gap: 12 }}>{body}</div>
      </DialogContent>
    </Dialog>
  );
}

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
