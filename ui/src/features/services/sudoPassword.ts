// The one way the interface finds the sudo password to send with a command that takes
// `sudoPassword`: the one stored (sealed) with the session's server profile, or the shared
// workspace copy of the same server, or none. It never asks for a password itself; it only asks to
// unlock the vault when a stored one exists.

import type { ServerSecret } from "@/lib/crypto/vault";
import { useInventoryStore } from "@/stores/inventory";
import { useSessionsStore } from "@/stores/sessions";
import { ensureVaultUnlocked, vault } from "@/features/vault";

/** A shared workspace's view of a server: its id is the profile's, its secret sealed under the workspace key. */
export interface SharedServerSecret {
  id: string;
  workspaceSecretCiphertext: string;
}

/** What shared workspaces offer this lookup; the workspaces feature provides it once it exists. */
export interface SharedServerSecrets {
  /** The shared views of servers (`sharedServers` of the workspaces store). */
  sharedServers(): readonly SharedServerSecret[];
  /** Opens a shared view's secret (`decryptSharedSecret`); may throw (no workspace key yet). */
  decryptSharedSecret(view: SharedServerSecret): ServerSecret | Promise<ServerSecret>;
}

// Filled by the workspaces feature; null until a provider is set (no shared copies yet).
let shared: SharedServerSecrets | null = null;

/** Sets (or, with null, clears) the shared workspaces' source. */
export function provideSharedServerSecrets(source: SharedServerSecrets | null): void {
  shared = source;
}

function profileIdOf(sessionId: string): string | null {
  return useSessionsStore.getState().sessions[sessionId]?.snapshot.profileId ?? null;
}

function sealedSecretOf(profileId: string): string {
  const record = useInventoryStore.getState().servers[profileId] as { secretCiphertext?: unknown; deletedAt?: unknown } | undefined;
  if (!record || record.deletedAt) return "";
  return typeof record.secretCiphertext === "string" ? record.secretCiphertext : "";
}

function sharedViewOf(profileId: string): SharedServerSecret | null {
  if (!shared) return null;
  try {
    return shared.sharedServers().find((v) => v.id === profileId && v.workspaceSecretCiphertext !== "") ?? null;
  } catch {
    return null;
  }
}

/** The trimmed text, or null when it is missing or blank. */
function present(text: string | undefined): string | null {
  const t = text?.trim() ?? "";
  return t === "" ? null : t;
}

async function decryptSudoPassword(sessionId: string): Promise<string | null> {
  const profileId = profileIdOf(sessionId);
  if (!profileId || !vault.isUnlocked()) return null;
  try {
    const sealed = sealedSecretOf(profileId);
    if (sealed) {
      const own = present(vault.decrypt(profileId, sealed).sudoPassword);
      if (own) return own;
    }
    const view = sharedViewOf(profileId);
    if (view && shared) return present((await shared.decryptSharedSecret(view)).sudoPassword);
    return null;
  } catch {
    // A wrong key, a missing workspace key or an identity key not yet loaded: no password.
    return null;
  }
}

/**
 * The value to send as `sudoPassword` for a command on this session, or null (the core then uses
 * what it already remembers for the session, if anything). Never fails; declining the unlock
 * dialog gives null.
 */
export async function ensureSudoPasswordForSession(sessionId: string): Promise<string | null> {
  const profileId = profileIdOf(sessionId);
  if (!profileId) return null;
  if (!sealedSecretOf(profileId) && !sharedViewOf(profileId)) return null;
  if (!vault.isUnlocked()) {
    let open = false;
    try {
      open = await ensureVaultUnlocked();
    } catch {
      open = false;
    }
    if (!open) return null;
  }
  return decryptSudoPassword(sessionId);
}
