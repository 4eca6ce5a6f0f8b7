// The account's sign-in session and its operations (each a REST call of the cloud service), and the
// steps that bind this device's data to the account at sign-in and release it at sign-out.

import { toast } from "sonner";
import { api, isInvalidRefreshError, isNotFoundError, type Tokens } from "@/lib/api";
import type { VaultParameters } from "@/lib/crypto/vault";
import { appVersion } from "@/lib/product";
import { useAuthStore } from "@/features/account/persisted";
import { ensureDeviceName } from "@/features/settings/theme";
import { vault } from "@/features/vault";
import { useVaultPromptStore } from "@/features/vault/gate";
import { claimFor, reset } from "./engine";
import { syncParticipants } from "./participants";
import { endAccountScope, endVaultScope } from "./scope";
import { onVaultClosed } from "@/features/vault/store";

export interface User {
  id: string;
  email: string;
  emailVerified: boolean;
  totpEnabled: boolean;
  aiQuota?: { remaining: number; limit: number };
  [field: string]: unknown;
}

export interface TokenPair extends Tokens {
  user: User;
}

export interface AuthDevice {
  id: string;
  name: string;
  platform: string;
  appVersion?: string;
  lastSeenAt?: string;
}

export const DEVICE_PLATFORM = "linux";

// ---- the session-expired notice --------------------------------------------------------------------

let expiredShown = false;
export function notifySessionExpired(): void {
  if (expiredShown) return;
  expiredShown = true;
  toast.error("Session expired", { id: "session-expired", description: "Sign in again to sync this device with your account." });
}
export function resetSessionExpiredToast(): void {
  expiredShown = false;
  toast.dismiss("session-expired");
}

// ---- starting and ending ---------------------------------------------------------------------------

// The account password lives only between the two steps of a two-factor sign-in.
let keptPassword: string | null = null;

function setSessionTokens(pair: TokenPair): void {
  resetSessionExpiredToast();
  const tokens = { access: pair.access, refresh: pair.refresh };
  api.setTokens(tokens);
  useAuthStore.setState({ tokens, user: pair.user as Record<string, unknown> });
}

async function startSession(pair: TokenPair, password: string | null): Promise<void> {
  // The copy is claimed, and another account's vault forgotten, before the tokens appear: their
  // arrival starts a sync at once, whose own claim would otherwise wipe the inventory alone and
  // leave the previous account's vault to be wrapped for this one.
  const wiped = claimFor(pair.user.id);
  if (wiped) {
    vault.forgetAccount();
    for (const p of syncParticipants()) await Promise.resolve(p.erase?.()).catch(() => {});
  }
  setSessionTokens(pair);
  if (wiped) toast("Signed in as a different account", { description: "Servers and snippets from the previous account were removed from this device." });
  if (password !== null) await vault.onAuthSessionStart(password);
}

async function endSession(keepDevice: boolean): Promise<void> {
  api.setTokens(null);
  // What is under way for the account ends with it: a late answer finds nobody to give it to.
  endAccountScope();
  if (!keepDevice) api.setDeviceId(null);
  keptPassword = null;
  await vault.onAuthSessionEnd().catch(() => {});
  for (const p of syncParticipants()) await Promise.resolve(p.signOut?.()).catch(() => {});
  useAuthStore.setState(keepDevice ? { user: null, tokens: null } : { user: null, tokens: null, deviceId: null });
}

/** After a failed refresh: the same end, keeping the device id, with the notice. */
export async function expireSession(): Promise<void> {
  const s = useAuthStore.getState();
  if (!s.tokens && !s.user) return;
  await endSession(true);
  notifySessionExpired();
}
api.onExpired = () => void expireSession();
onVaultClosed(endVaultScope);

// ---- operations ------------------------------------------------------------------------------------

const signedIn = () => !!useAuthStore.getState().tokens;

export async function register(email: string, password: string, displayName: string): Promise<void> {
  const pair = await api.request<TokenPair>("/api/v1/auth/register", { method: "POST", auth: false, body: { email, password, displayName } });
  await startSession(pair, password);
}

/** Answers the two-factor challenge token, or null when the session has started. */
export async function login(email: string, password: string): Promise<string | null> {
  const res = await api.request<TokenPair | { mfaRequired: true; mfaToken: string }>("/api/v1/auth/login", {
    method: "POST",
    auth: false,
    body: { email, password },
  });
  if ("mfaRequired" in res && res.mfaRequired) {
    keptPassword = password;
    return res.mfaToken;
  }
  await startSession(res as TokenPair, password);
  return null;
}

export async function completeMfaLogin(mfaToken: string, code: string): Promise<void> {
  const pair = await api.request<TokenPair>("/api/v1/auth/login/totp", { method: "POST", auth: false, body: { mfaToken, code } });
  const password = keptPassword;
  try {
    await startSession(pair, password);
  } finally {
    keptPassword = null;
  }
}

export function forgetMfaChallenge(): void {
  keptPassword = null;
}

export async function logout(): Promise<void> {
  const refresh = useAuthStore.getState().tokens?.refresh;
  if (refresh) await api.request("/api/v1/auth/logout", { method: "POST", auth: false, body: { refresh } }).catch(() => {});
  await endSession(false);
}

export async function refreshProfile(): Promise<void> {
  if (!signedIn()) return;
  const user = await api.request<User>("/api/v1/auth/me");
  useAuthStore.setState({ user: user as Record<string, unknown> });
}

function setDeviceId(id: string | null): void {
  api.setDeviceId(id);
  useAuthStore.setState({ deviceId: id });
}

export async function registerDevice(name: string, platform: string, version: string): Promise<void> {
  if (!signedIn()) return;
  const refresh = useAuthStore.getState().tokens?.refresh;
  let dev: AuthDevice;
  try {
    dev = await api.request<AuthDevice>("/api/v1/auth/devices/", { method: "POST", body: { name, platform, appVersion: version, refresh } });
  } catch (e) {
    if (!isInvalidRefreshError(e)) throw e;
    dev = await api.request<AuthDevice>("/api/v1/auth/devices/", { method: "POST", body: { name, platform, appVersion: version } });
  }
  setDeviceId(dev.id);
}

export async function updateDevice(name: string): Promise<void> {
  const id = useAuthStore.getState().deviceId;
  const trimmed = name.trim();
  if (!signedIn() || !id || !trimmed) return;
  const path = `/api/v1/auth/devices/${encodeURIComponent(id)}/`;
  try {
    await api.request(path, { method: "PATCH", body: { name: trimmed, refresh: useAuthStore.getState().tokens?.refresh } });
  } catch (e) {
    if (isNotFoundError(e)) {
      setDeviceId(null);
      throw e;
    }
    if (!isInvalidRefreshError(e)) throw e;
    await api.request(path, { method: "PATCH", body: { name: trimmed } });
  }
}

export async function requestPasswordReset(email: string): Promise<void> {
  await api.request("/api/v1/auth/password-reset", { method: "POST", auth: false, body: { email: email.trim().toLowerCase() } });
}

export async function confirmPasswordReset(token: string, newPassword: string): Promise<void> {
  await api.request("/api/v1/auth/password-reset/confirm", { method: "POST", auth: false, body: { token: token.trim(), newPassword } });
}

export async function changePassword(currentPassword: string, newPassword: string): Promise<void> {
  const pair = await api.request<TokenPair>("/api/v1/auth/change-password", { method: "POST", body: { currentPassword, newPassword } });
  setSessionTokens(pair);
  const { deviceId, tokens } = useAuthStore.getState();
  if (deviceId && tokens?.refresh) {
    try {
      await api.request(`/api/v1/auth/devices/${encodeURIComponent(deviceId)}/`, { method: "PATCH", body: { refresh: tokens.refresh } });
    } catch (e) {
      if (!isInvalidRefreshError(e)) {
        toast.error("Could not bind this device", { description: "The new password is saved. This device may need to sign in again later." });
      }
    }
  }
  if (vault.protectionLevel() !== "off") return;
  if (vault.isUnlocked()) {
    await vault.ensureAccountWrap(newPassword);
  } else if (await vault.unlockWithAccountPassword(currentPassword).catch(() => false)) {
    await vault.ensureAccountWrap(newPassword);
  } else {
    toast.error("Could not re-wrap the vault", {
      description: "Unlock with your master password or recovery kit, or reset the vault. Secrets stay on this device until then.",
    });
    useVaultPromptStore.getState().openManual("recover");
  }
}

export async function verifyEmail(token: string): Promise<void> {
  const user = await api.request<User>("/api/v1/auth/verify-email", { method: "POST", auth: false, body: { token: token.trim() } });
  if (signedIn() && user) useAuthStore.setState({ user: user as Record<string, unknown> });
}

export const resendVerification = () => api.request("/api/v1/auth/verify-email/resend", { method: "POST" });
export const listDevices = () => api.request<AuthDevice[]>("/api/v1/auth/devices/");
export const revokeDevice = (id: string) => api.request(`/api/v1/auth/devices/${encodeURIComponent(id)}/`, { method: "DELETE" });

export const totpSetup = () => api.request<{ secret: string; otpauthUrl: string }>("/api/v1/auth/totp/setup", { method: "POST" });
export async function totpEnable(code: string): Promise<void> {
  const user = await api.request<User>("/api/v1/auth/totp/enable", { method: "POST", body: { code: code.trim() } });
  useAuthStore.setState({ user: user as Record<string, unknown> });
}
export async function totpDisable(password: string, code: string): Promise<void> {
  const user = await api.request<User>("/api/v1/auth/totp/disable", { method: "POST", body: { password, code: code.trim() } });
  useAuthStore.setState({ user: user as Record<string, unknown> });
}

// ---- the vault's cloud copy --------------------------------------------------------------------------

vault.cloudVault.fetch = async () => {
  try {
    return await api.request<VaultParameters>("/api/v1/vault/");
  } catch (e) {
    if (isNotFoundError(e)) return null;
    throw e;
  }
};
vault.cloudVault.put = async (p) => {
  await api.request("/api/v1/vault/", { method: "PUT", body: p });
};
vault.cloudVault.rotate = async (p) => {
  await api.request("/api/v1/vault/rotate", { method: "POST", body: p });
};

// ---- erasing this computer's copy --------------------------------------------------------------------

/** Wipes this computer's copy; the cloud account is not touched. */
export async function eraseLocalDeviceData(): Promise<void> {
  reset();
  for (const p of syncParticipants()) await Promise.resolve(p.erase?.()).catch(() => {});
  vault.forgetAccount();
  await vault.ensureReady();
}

export { appVersion, ensureDeviceName };
