// What the title bar's vault button says, from the vault's state; first match wins.

export type VaultLevel = "off" | "low" | "medium" | "high";
export type VaultTone = "warning" | "muted" | "success";

export function vaultButtonState(s: { initialised: boolean; unlocked: boolean; level: VaultLevel }): {
  tooltip: string;
  tone: VaultTone;
} {
  if (s.initialised && !s.unlocked && s.level === "off") {
    return { tooltip: "Credentials need to be restored on this device", tone: "warning" };
  }
  if (s.initialised && !s.unlocked) return { tooltip: "Vault locked", tone: "warning" };
  if (s.level === "off" || !s.initialised) {
    return { tooltip: "No master password — credentials decrypt automatically", tone: "muted" };
  }
  return { tooltip: "Vault unlocked", tone: "success" };
}
