// From a profile's method and sealed secret to the core's credentials.

import { local } from "@/lib/ipc";
import type { Credentials } from "@/types/ipc";
import type { AuthMethod, ServerProfile, ServerSecret } from "@/features/inventory/types";
import { isEmptySecret, vault } from "@/features/inventory/vault";
import { liveServer } from "@/features/inventory/store";
import { isCryptoAuthError } from "@/lib/crypto/vault";
import { decryptSharedSecret, identityCached, sharedServers, warmIdentityCache, WORKSPACE_KEY_STALE } from "@/features/workspaces/store";

/** "~/x" means the home folder; the core reads key paths as given, so expand before sending. */
export async function expandHome(path: string): Promise<string> {
  if (path !== "~" && !path.startsWith("~/")) return path;
  try {
    const home = (await local.home()).replace(/\/+$/, "");
    return home + path.slice(1);
  } catch {
    return path;
  }
}

export async function credentialsFor(method: AuthMethod, secret: ServerSecret | null): Promise<Credentials | null> {
  if (method === "agent") return { type: "agent" };
  if (method === "password") return secret?.password ? { type: "password", password: secret.password } : null;
  const passphrase = secret?.passphrase ? secret.passphrase : null;
  if (secret?.identityPath) return { type: "identityFile", path: await expandHome(secret.identityPath), passphrase };
  if (secret?.privateKey) return { type: "privateKey", privateKey: secret.privateKey, passphrase };
  return null;
}

const sharedViewOf = (id: string) => sharedServers().find((v) => v.id === id && v.workspaceSecretCiphertext !== "");

/** The own record's secret, a workspace's copy of the same server, or the profile's own sealed text. */
export const hasStoredSecret = (p: ServerProfile): boolean => !!liveServer(p.id)?.secretCiphertext || !!sharedViewOf(p.id) || !!p.secretCiphertext;

async function openWithVault(id: string, sealed: string): Promise<ServerSecret | null> {
  try {
    const secret = await vault.decrypt(id, sealed);
    return isEmptySecret(secret) ? null : secret;
  } catch {
    return null;
  }
}

/**
 * A workspace's copy of a secret. The identity is loaded first when it has not been yet; a member
 * whose workspace key cannot be had is told why (and whom to ask) rather than asked for a password
 * they never had, unless this device holds a secret of its own to fall back on.
 */
async function openShared(view: Parameters<typeof decryptSharedSecret>[0], ownToFallBackOn: boolean): Promise<ServerSecret | null> {
  if (!identityCached()) await warmIdentityCache();
  try {
    return decryptSharedSecret(view);
  } catch (e) {
    if (ownToFallBackOn) return null;
    // The identity, workspace-key and stale-key texts say what is missing and whom to ask.
    throw isCryptoAuthError(e) ? new Error(WORKSPACE_KEY_STALE) : e;
  }
}

/**
 * The stored secret of a profile: the own record's, else a workspace's copy (opened with the workspace
 * key), else the profile's own sealed text; nothing while the vault stays locked.
 */
export async function readStoredSecret(profile: ServerProfile, interactive: boolean): Promise<ServerSecret | null> {
  if (!hasStoredSecret(profile)) return null;
  if (!vault.isUnlocked()) {
    if (!interactive || !(await vault.ensureUnlocked())) return null;
  }
  const own = liveServer(profile.id)?.secretCiphertext;
  const first = own ? await openWithVault(profile.id, own) : null;
  if (first) return first;
  const view = sharedViewOf(profile.id);
  if (view) {
    // A shared view's own sealed text is the workspace's copy itself, nothing to fall back on.
    const ownText = !!profile.secretCiphertext && profile.secretCiphertext !== own && profile.secretCiphertext !== view.workspaceSecretCiphertext;
    const secret = await openShared(view, !!first || ownText);
    if (secret && !isEmptySecret(secret)) return secret;
  }
  if (profile.secretCiphertext && profile.secretCiphertext !== own) return (await openWithVault(profile.id, profile.secretCiphertext)) ?? first;
  return first;
}
