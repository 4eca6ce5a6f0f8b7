// The protection levels' rules: labels, minimum secret lengths, whether the
// key may be remembered by the key store, and the idle lock times.

import type { VaultProtectionLevel } from "@/lib/crypto/vault";

export type { VaultProtectionLevel };

const LEVELS: VaultProtectionLevel[] = ["off", "low", "medium", "high"];

/** Vaults made before protection became optional carry no level: they read as high. */
export function normalizeProtectionLevel(level: unknown): VaultProtectionLevel {
  return LEVELS.includes(level as VaultProtectionLevel) ? (level as VaultProtectionLevel) : "high";
}

export function sliderToProtectionLevel(position: number): VaultProtectionLevel {
  return position <= 1 ? "low" : position === 2 ? "medium" : "high";
}

export function protectionLevelToSlider(level: VaultProtectionLevel): number {
  return level === "low" ? 1 : level === "medium" ? 2 : 3;
}

export function minSecretLength(level: VaultProtectionLevel): number {
  return level === "low" ? 4 : level === "medium" ? 6 : level === "high" ? 10 : 0;
}

export function validateMasterSecret(secret: string, level: VaultProtectionLevel): string | undefined {
  const min = minSecretLength(level);
  if (level === "off") return undefined;
  if (level === "low") {
    if (!/^[0-9]+$/.test(secret)) return "Use digits only for the PIN.";
    if (secret.length < min) return `Use at least ${min} digits.`;
    return undefined;
  }
  if (secret.length < min) return `Use at least ${min} characters — this password protects every credential.`;
  return undefined;
}

export function protectionLevelLabel(level: VaultProtectionLevel): string {
  return { off: "Off", low: "Low", medium: "Medium", high: "High" }[level];
}

export function protectionLevelDescription(level: VaultProtectionLevel): string {
  return {
    off: "Credentials stay encrypted on disk, but no master password is required.",
    low: "Ask for Touch ID, Windows Hello, or a 4-digit PIN on a new device or after signing in again.",
    medium: "Ask for the master password each time the app starts, and after 15 minutes idle.",
    high: "Ask for a strong master password whenever the vault is locked, including after 5 minutes idle.",
  }[level];
}

export function persistsVaultKey(level: VaultProtectionLevel): boolean {
  return level === "off" || level === "low";
}

export function idleLockMs(level: VaultProtectionLevel): number | null {
  return level === "medium" ? 900_000 : level === "high" ? 300_000 : null;
}
