// The fields the vault dialog's screens share.

import type { KeyboardEvent, ReactNode } from "react";
import { Field, Input, Slider } from "@/components/ui/controls";
import { protectionLevelDescription, protectionLevelLabel } from "./policy";
import * as vault from "./store";
import type { VaultDialogState } from "./useVaultDialog";

export function ErrorLine({ error }: { error: string | null }) {
  return error ? (
    <div className="k-field-error" role="alert" data-testid="vault-error">
      {error}
    </div>
  ) : null;
}

export function LevelSlider({ v }: { v: VaultDialogState }) {
  const { selected } = v;
  return (
    <div className="k-field" data-testid="vault-level">
      <div className="k-label">
        Protection level <strong>{protectionLevelLabel(selected)}</strong>
      </div>
      <Slider value={v.fields.slider} min={1} max={3} step={1} onChange={v.fields.setSlider} label="Protection level" testId="vault-slider" />
      <div className="k-field-hint" style={{ display: "flex", justifyContent: "space-between" }}>
        <span>Low</span>
        <span>Medium</span>
        <span>High</span>
      </div>
      <div className="k-field-hint">{protectionLevelDescription(selected)}</div>
      {selected === "low" && !v.presenceAvailable ? (
        <div className="k-field-hint" data-testid="vault-no-presence">
          This computer offers no owner-authentication prompt (fingerprint or system password), so Low asks for the PIN instead.
        </div>
      ) : null}
      {v.keyStoreFailed ? (
        <div className="k-field-hint" data-testid="vault-no-keyring">
          No keyring is available to remember the vault key ({vault.useVaultRuntime.getState().keyStoreError ?? "the keyring refused it"}), so the
          secret is asked for at every start.
        </div>
      ) : null}
    </div>
  );
}

interface SecretFieldProps {
  label: string;
  id: string;
  value: string;
  set: (v: string) => void;
  fresh: boolean;
  onKeyDown?: (e: KeyboardEvent<HTMLInputElement>) => void;
  autoFocus?: boolean;
  lowPin?: boolean;
  hint?: ReactNode;
}

export function SecretField({ label, id, value, set, fresh, onKeyDown, autoFocus, lowPin, hint }: SecretFieldProps) {
  return (
    <Field label={label} htmlFor={id} hint={hint}>
      <Input
        id={id}
        data-testid={id}
        type={lowPin ? "text" : "password"}
        inputMode={lowPin ? "numeric" : undefined}
        autoComplete={fresh ? "new-password" : "current-password"}
        value={value}
        onChange={(e) => set(e.target.value)}
        onKeyDown={onKeyDown}
        data-autofocus={autoFocus || undefined}
      />
    </Field>
  );
}

export function KitField({ v, onEnterRun, hint }: { v: VaultDialogState; onEnterRun?: () => void; hint?: ReactNode }) {
  return (
    <Field label="Recovery kit" htmlFor="vault-kit" hint={hint}>
      <Input
        id="vault-kit"
        data-testid="vault-kit"
        placeholder="word1 word2 …"
        spellCheck={false}
        value={v.fields.typedKit}
        onChange={(e) => v.fields.setTypedKit(e.target.value)}
        onKeyDown={onEnterRun ? v.onEnter(onEnterRun) : undefined}
        data-autofocus
      />
    </Field>
  );
}
