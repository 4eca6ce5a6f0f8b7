// One screen per mode of the vault dialog; the state they share comes from useVaultDialog.

import type { ReactNode } from "react";
import { Button } from "@/components/ui/Button";
import { DialogContent } from "@/components/ui/Dialog";
import { minSecretLength, protectionLevelDescription, protectionLevelLabel } from "./policy";
import * as vault from "./store";
import type { VaultDialogState } from "./useVaultDialog";
import { ErrorLine, KitField, LevelSlider, SecretField } from "./VaultFields";

function Screen({ title, description, footer, children }: { title: string; description: string; footer: ReactNode; children: ReactNode }) {
  return (
    <DialogContent title={title} description={description} testId="vault-dialog" footer={footer} width="sm">
      <div style={{ display: "flex", flexDirection: "column", gap: 12 }}>{children}</div>
    </DialogContent>
  );
}

/** Shown once after protection is enabled or changed. */
export function RecoveryKitScreen({ v, kit }: { v: VaultDialogState; kit: string }) {
  return (
    <Screen
      title="Save your recovery kit"
      description="Write down these 24 words. Without them — or your master password — saved credentials cannot be recovered."
      footer={
        <Button variant="primary" onClick={() => v.actions.finish(true)} data-testid="vault-kit-done">
          I have stored it safely
        </Button>
      }
    >
      <pre className="k-mono" data-testid="vault-kit-words" style={{ whiteSpace: "pre-wrap", userSelect: "text" }}>
        {kit}
      </pre>
      <Button
        onClick={() => {
          void navigator.clipboard
            ?.writeText(kit)
            .then(() => v.setCopied(true))
            .catch(() => v.setError("Could not copy to the clipboard."));
        }}
      >
        {v.copied ? "Copied" : "Copy to clipboard"}
      </Button>
      <ErrorLine error={v.error} />
    </Screen>
  );
}

export function RecoverScreen({ v }: { v: VaultDialogState }) {
  const { fields, kitInUse, busy, actions } = v;
  const fieldEmpty = kitInUse ? fields.typedKit.trim() === "" : fields.accountPassword === "";
  return (
    <Screen
      title="Restore your saved credentials"
      description="This device no longer holds the key that decrypts them. Nothing was sent anywhere — it just has to be handed back."
      footer={
        <>
          <Button onClick={actions.dismiss}>Later</Button>
          <Button variant="primary" onClick={() => void actions.restore()} disabled={busy || fieldEmpty} data-testid="vault-restore">
            Restore
          </Button>
        </>
      }
    >
      {kitInUse ? (
        <KitField v={v} hint="The 24 words shown when protection was enabled" />
      ) : (
        <SecretField
          label="Account password"
          id="vault-account-password"
          value={fields.accountPassword}
          set={fields.setAccountPassword}
          fresh={false}
          onKeyDown={v.onEnter(() => !fieldEmpty && actions.restore())}
          autoFocus
          hint="The password you sign in to Kavrin with"
        />
      )}
      {vault.hasAccountWrap() ? (
        <Button
          variant="link"
          onClick={() => {
            v.setUseKit((x) => !x);
            v.setError(null);
          }}
        >
          {v.useKit ? "Use my account password instead" : "Use a recovery kit"}
        </Button>
      ) : null}
      <ErrorLine error={v.error} />
      <div className="k-field" style={{ marginTop: 16 }}>
        <div className="k-field-hint">
          No way back in? Server addresses and folders stay; only the stored passwords and keys are dropped, and Kavrin asks for them once per
          server again.
        </div>
        <Button variant="danger" onClick={() => void actions.forget()} disabled={busy} data-testid="vault-forget">
          Forget saved credentials
        </Button>
      </div>
    </Screen>
  );
}

export function TurnOffScreen({ v }: { v: VaultDialogState }) {
  const { fields, signedIn, busy, actions } = v;
  return (
    <Screen
      title="Turn off the master password"
      description="Credentials stay encrypted on this device, but nothing has to be typed to use them."
      footer={
        <>
          <Button onClick={() => v.setTurningOff(false)}>Back</Button>
          <Button
            variant="primary"
            onClick={() => void actions.turnOff()}
            disabled={busy || (signedIn && !fields.accountPassword)}
            data-testid="vault-turn-off-confirm"
          >
            Turn off
          </Button>
        </>
      }
    >
      {signedIn ? (
        <SecretField
          label="Account password"
          id="vault-account-password"
          value={fields.accountPassword}
          set={fields.setAccountPassword}
          fresh={false}
          onKeyDown={v.onEnter(() => fields.accountPassword && actions.turnOff())}
          autoFocus
          hint="Lets your other devices decrypt the same credentials right after signing in"
        />
      ) : (
        <div className="k-field-hint">Sign in later and this device will hand your saved credentials to your phone and your other computers automatically.</div>
      )}
      <ErrorLine error={v.error} />
    </Screen>
  );
}

/** The new secret and its confirmation, for enabling and for changing protection. */
function NewSecretFields({ v, hint }: { v: VaultDialogState; hint?: ReactNode }) {
  const { fields, secretLabel, selected } = v;
  return (
    <>
      <SecretField label={secretLabel} id="vault-secret" value={fields.secret} set={fields.setSecret} fresh autoFocus lowPin={selected === "low"} hint={hint} />
      <SecretField
        label={`Confirm ${secretLabel.toLowerCase()}`}
        id="vault-confirm"
        value={fields.confirm}
        set={fields.setConfirm}
        fresh
        onKeyDown={v.onEnter(v.actions.enable)}
        lowPin={selected === "low"}
      />
    </>
  );
}

export function ManageScreen({ v }: { v: VaultDialogState }) {
  const { busy, actions, level } = v;
  return (
    <Screen
      title="Vault protection"
      description={`Currently ${protectionLevelLabel(level).toLowerCase()}. ${protectionLevelDescription(level)}`}
      footer={
        <>
          <Button onClick={actions.dismiss}>Close</Button>
          <Button onClick={actions.lockNow} data-testid="vault-lock-now">
            Lock now
          </Button>
        </>
      }
    >
      <LevelSlider v={v} />
      <NewSecretFields v={v} />
      <ErrorLine error={v.error} />
      <div style={{ display: "flex", gap: 8 }}>
        <Button variant="primary" onClick={() => void actions.enable()} disabled={busy} data-testid="vault-update">
          Update protection
        </Button>
        <Button
          onClick={() => {
            v.setError(null);
            v.setTurningOff(true);
          }}
          data-testid="vault-turn-off"
        >
          Turn off
        </Button>
      </div>
    </Screen>
  );
}

export function EnableScreen({ v }: { v: VaultDialogState }) {
  const { busy, actions, selected } = v;
  const min = minSecretLength(selected);
  return (
    <Screen
      title="Enable vault protection"
      description="Optional. Choose how often Kavrin asks for a secret before decrypting saved credentials."
      footer={
        <>
          <Button onClick={actions.dismiss}>Later</Button>
          <Button variant="primary" onClick={() => void actions.enable()} disabled={busy} data-testid="vault-enable">
            Enable protection
          </Button>
        </>
      }
    >
      {v.keyStoreFailed && !vault.isInitialised() ? (
        <div className="k-field-hint" data-testid="vault-needs-secret">
          This computer has no keyring that can remember the vault key, so saved credentials need a master password or PIN here.
        </div>
      ) : null}
      <LevelSlider v={v} />
      <NewSecretFields v={v} hint={selected === "low" ? `Minimum ${min} digits` : `Minimum ${min} characters`} />
      <ErrorLine error={v.error} />
    </Screen>
  );
}

export function UnlockScreen({ v }: { v: VaultDialogState }) {
  const { fields, busy, actions } = v;
  return (
    <Screen
      title="Unlock the vault"
      description="Your master password decrypts saved credentials on this device."
      footer={
        <>
          <Button onClick={actions.dismiss}>Later</Button>
          <Button variant="primary" onClick={() => void actions.unlock()} disabled={busy} data-testid="vault-unlock">
            Unlock
          </Button>
        </>
      }
    >
      {v.kitInUse ? (
        <KitField v={v} onEnterRun={actions.unlock} />
      ) : (
        <SecretField
          label="Master password"
          id="vault-secret"
          value={fields.secret}
          set={fields.setSecret}
          fresh={false}
          onKeyDown={v.onEnter(actions.unlock)}
          autoFocus
        />
      )}
      <Button
        variant="link"
        onClick={() => {
          v.setUseKit((x) => !x);
          v.setError(null);
        }}
      >
        {v.useKit ? "Use master password instead" : "Use a recovery kit"}
      </Button>
      <ErrorLine error={v.error} />
    </Screen>
  );
}
