// The server dialog's state: the form, the stored secret read into it, and saving it back sealed.

import { useEffect, useState } from "react";
import { toast } from "sonner";
import { newId, saveServer } from "./store";
import { buildOptions, formFromProfile, gatherSecret, parsePort, splitTags, type ServerForm } from "./serverForm";
import type { ServerProfile, ServerSecret } from "./types";
import { isEmptySecret, vault } from "./vault";

export const HOST_REQUIRED = "A hostname or IP address is required.";
export const SEAL_FAILED =
  "Kavrin could not reach the key that encrypts credentials, so they were not saved. Open the shield in the title bar to restore it, or leave the fields empty.";

export type SetField = <K extends keyof ServerForm>(key: K, value: ServerForm[K]) => void;

/** Why the last save stopped, and the field to fix when one is to blame. A new object for every refusal. */
export interface SaveProblem {
  text: string;
  field: keyof ServerForm | null;
}

/**
 * `readKeyFile` comes from the view: the key file belongs to the connection feature, which
 * depends on this one, so this module does not import it.
 */
export function useServerDialog(
  profile: ServerProfile | undefined,
  { onSaved, readKeyFile }: { onSaved: () => void; readKeyFile: (path: string) => Promise<string | undefined> },
) {
  const [form, setForm] = useState<ServerForm>(() => formFromProfile(profile, null));
  // Whether the stored secret was read into the form (or there was none): only then do empty fields clear it.
  const [secretRead, setSecretRead] = useState(!profile?.secretCiphertext);
  const [problem, setProblem] = useState<SaveProblem | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!profile?.secretCiphertext || !vault.isUnlocked()) return;
    let live = true;
    vault
      .decrypt(profile.id, profile.secretCiphertext)
      .then((secret) => {
        if (!live) return;
        setForm((f) => ({ ...f, ...pickSecretFields(formFromProfile(profile, secret)) }));
        setSecretRead(true);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [profile]);

  const set: SetField = (key, value) => setForm((f) => ({ ...f, [key]: value }));

  const refuse = (text: string, field: keyof ServerForm | null = null) => setProblem({ text, field });

  const save = async () => {
    setProblem(null);
    const host = form.host.trim();
    if (!host) return refuse(HOST_REQUIRED, "host");
    const port = parsePort(form.port);
    if ("error" in port) return refuse(port.error, "port");
    const id = profile?.id ?? newId();
    setSaving(true);
    try {
      let secret: ServerSecret = gatherSecret(form);
      if (secret.identityPath && !secret.privateKey) {
        const text = await readKeyFile(secret.identityPath);
        if (text) secret = { ...secret, privateKey: text };
      }
      let secretCiphertext = profile?.secretCiphertext ?? "";
      if (!isEmptySecret(secret)) {
        if (!vault.isUnlocked() && !(await vault.ensureUnlocked())) return refuse(SEAL_FAILED);
        // A secret the form never showed (the vault opened only now) keeps what it held.
        if (!secretRead && profile?.secretCiphertext) {
          try {
            secret = { ...(await vault.decrypt(profile.id, profile.secretCiphertext)), ...secret };
          } catch {
            /* unreadable: the new fields stand alone */
          }
        }
        try {
          secretCiphertext = await vault.encrypt(id, secret);
        } catch {
          return refuse(SEAL_FAILED);
        }
      } else if (secretRead) {
        secretCiphertext = "";
      }
      saveServer({
        id,
        label: form.label.trim() || host,
        host,
        port: port.port,
        username: form.username.trim() || "root",
        authMethod: form.authMethod,
        secretCiphertext,
        folder: form.folder,
        jumpHost: form.jumpHost,
        tags: splitTags(form.tags),
        notes: form.notes,
        startPath: form.startPath.trim(),
        isFavorite: form.isFavorite,
        options: buildOptions(profile?.options, form),
      });
      toast.success(profile ? "Server updated" : "Server added");
      onSaved();
    } finally {
      setSaving(false);
    }
  };

  return { form, set, setForm, problem, saving, save };
}

function pickSecretFields(f: ServerForm): Partial<ServerForm> {
  return { password: f.password, identityPath: f.identityPath, privateKey: f.privateKey, passphrase: f.passphrase, sudoPassword: f.sudoPassword };
}
