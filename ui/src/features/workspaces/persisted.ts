// The identity-key fingerprints this device has seen for other accounts, per signed-in account
// (kavrin.workspaces). The service hands out public keys unverified; a key that differs from the one
// pinned here is not trusted until the user confirms it.

import { create } from "zustand";
import { sha256 } from "@noble/hashes/sha2.js";
import { fromBase64 } from "@/lib/base64";
import { persistStore } from "@/stores/persist";

export interface PinsState {
  /** Signed-in account id → e-mail → fingerprint. */
  pins: Record<string, Record<string, string>>;
}

export const usePinsStore = create<PinsState>()(() => ({ pins: {} }));
persistStore<PinsState, PinsState>(usePinsStore, { name: "kavrin.workspaces", version: 0, partialize: (s) => ({ pins: s.pins }) });

/** SHA-256 of the public key's bytes, hexadecimal. */
export function fingerprintOf(publicKey: string): string {
  return Array.from(sha256(fromBase64(publicKey)), (b) => b.toString(16).padStart(2, "0")).join("");
}

/** The first 64 bits in four groups, for reading aloud. */
export const shortFingerprint = (fp: string): string => (fp.slice(0, 16).toUpperCase().match(/.{4}/g) ?? []).join(" ");

export const normalEmail = (email: string): string => email.trim().toLowerCase();

export function pinnedFingerprint(account: string, email: string): string | null {
  return usePinsStore.getState().pins[account]?.[normalEmail(email)] ?? null;
}

export function pin(account: string, email: string, fp: string): void {
  usePinsStore.setState((s) => ({ pins: { ...s.pins, [account]: { ...s.pins[account], [normalEmail(email)]: fp } } }));
}

export function clearPins(): void {
  usePinsStore.setState({ pins: {} });
}
