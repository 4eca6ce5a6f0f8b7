// The unlock gate: every feature that needs an open vault awaits
// `ensureVaultUnlocked`; callers that arrive while a dialog is up share it
// and its one answer.

import { create } from "zustand";
import { toast } from "sonner";
import { useVaultStore } from "./persisted";
import { idleLockMs } from "./policy";
import * as vault from "./store";

export type VaultDialogMode = "unlock" | "enable" | "manage" | "recover";
/** "enable" is asked for only where no vault can start without a master secret (no keyring). */
export type VaultRequestMode = "unlock" | "recover" | "enable";

interface UnlockRequest {
  mode: VaultRequestMode;
  promise: Promise<boolean>;
  settle: (unlocked: boolean) => void;
}

interface VaultPromptState {
  request: UnlockRequest | null;
  manualOpen: boolean;
  manualMode: VaultDialogMode;
  openManual: (mode?: VaultDialogMode) => void;
  closeManual: () => void;
  resolveUnlock: (unlocked: boolean) => void;
}

export function defaultManualMode(): VaultDialogMode {
  if (!vault.isInitialised()) return "enable";
  const off = vault.protectionLevel() === "off";
  if (vault.isUnlocked()) return off ? "enable" : "manage";
  return off ? "recover" : "unlock";
}

export const useVaultPromptStore = create<VaultPromptState>()((set, get) => ({
  request: null,
  manualOpen: false,
  manualMode: "enable",
  openManual: (mode) => set({ manualOpen: true, manualMode: mode ?? defaultManualMode() }),
  closeManual: () => set({ manualOpen: false }),
  resolveUnlock: (unlocked) => {
    const r = get().request;
    if (!r) return;
    set({ request: null });
    r.settle(unlocked);
  },
}));

export async function ensureVaultUnlocked(): Promise<boolean> {
  if (vault.isUnlocked()) return true;
  const pending = useVaultPromptStore.getState().request;
  if (pending) return pending.promise;
  if (await vault.ensureReady()) return true;
  const mode: VaultRequestMode | null = vault.needsUnlockPrompt()
    ? "unlock"
    : vault.needsRecovery()
      ? "recover"
      : vault.needsProtectionToStart()
        ? "enable"
        : null;
  if (!mode) return false;
  // Another caller may have opened the dialog while this one waited.
  const again = useVaultPromptStore.getState().request;
  if (again) return again.promise;
  if (vault.isUnlocked()) return true;
  let settle!: (v: boolean) => void;
  const promise = new Promise<boolean>((r) => (settle = r));
  useVaultPromptStore.setState({ request: { mode, promise, settle } });
  return promise;
}

// ---- idle lock ----------------------------------------------------------------------------------

// The one idle-lock watcher of the page, so it is never started twice.
let idleStop: (() => void) | null = null;

/** Starts the idle lock once; answers its stop function. */
export function startVaultIdleLock(target: Window = window): () => void {
  if (idleStop) return idleStop;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const arm = () => {
    if (timer) clearTimeout(timer);
    timer = null;
    const ms = idleLockMs(vault.protectionLevel());
    if (ms === null || !vault.isUnlocked()) return;
    timer = setTimeout(() => {
      timer = null;
      if (idleLockMs(vault.protectionLevel()) === null || !vault.isUnlocked()) return;
      vault.lock();
      toast("Vault locked after idle");
    }, ms);
  };
  const opts = { capture: true, passive: true } as const;
  const events = ["pointerdown", "keydown", "wheel"] as const;
  for (const e of events) target.addEventListener(e, arm, opts);
  const unsubscribe = useVaultStore.subscribe(arm);
  arm();
  idleStop = () => {
    for (const e of events) target.removeEventListener(e, arm, opts);
    unsubscribe();
    if (timer) clearTimeout(timer);
    idleStop = null;
  };
  return idleStop;
}
