// From a profile's method and sealed secret to the core's credentials.

import { local } from "@/lib/ipc";
import type { Credentials } from "@/types/ipc";
import type { AuthMethod, ServerProfile, ServerSecret } from "@/features/inventory/types";
import { isEmptySecret, vault } from "@/features/inventory/vault";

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

export const hasStoredSecret = (p: ServerProfile): boolean => !!p.secretCiphertext;

/** Opens the profile's sealed secret; nothing while the vault stays locked or the seal does not open. */
export async function readStoredSecret(profile: ServerProfile, interactive: boolean): Promise<ServerSecret | null> {
  if (!hasStoredSecret(profile)) return null;
  if (!vault.isUnlocked()) {
    if (!interactive || !(await vault.ensureUnlocked())) return null;
  }
  try {
    const secret = await vault.decrypt(profile.id, profile.secretCiphertext);
    return isEmptySecret(secret) ? null : secret;
  } catch {
    return null;
  }
}
