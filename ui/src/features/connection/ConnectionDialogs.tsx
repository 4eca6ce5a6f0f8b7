import { useState } from "react";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Field, Input, Select, Switch, Textarea } from "@/components/ui/controls";
import { liveServer, saveServer } from "@/features/inventory/store";
import { chooseKeyFile, KEY_PLACEHOLDER, readKeyFile } from "./keyFile";
import type { AuthMethod, ServerSecret } from "@/features/inventory/types";
import { isEmptySecret, vault } from "@/features/inventory/vault";
import type { InteractiveEvent } from "@/types/ipc";
import { useConnectionStore, type CredentialRequest, type HostKeyRequest } from "./store";

export const MITM_WARNING =
  "The key this server presents is not the one you trusted earlier. This happens after a rebuild — but it is also what a machine-in-the-middle looks like. Only continue if you know the host was reinstalled.";

function HostKeyDialog({ request }: { request: HostKeyRequest }) {
  const { prompt } = request;
  const changed = prompt.expected !== undefined;
  const answer = useConnectionStore((s) => s.resolveHostKey);
  return (
    <Dialog open onOpenChange={(open) => !open && answer(false)}>
      <DialogContent
        title={changed ? "Host key changed" : "Unknown host key"}
        description={`${prompt.host}:${prompt.port}`}
        width="sm"
        testId="host-key-dialog"
        footer={
          <>
            <Button onClick={() => answer(false)}>Cancel</Button>
            <Button variant={changed ? "danger" : "primary"} onClick={() => answer(true)} data-testid="host-key-trust">
              {changed ? "Trust the new key" : "Trust and connect"}
            </Button>
          </>
        }
      >
        {changed ? (
          <div className="k-warning-box" role="alert">
            {MITM_WARNING}
          </div>
        ) : (
          <p className="k-form-note">
            Compare this fingerprint with the one printed on the server by <code>ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub</code>
          </p>
        )}
        <dl>
          <dt>Presented {prompt.keyType}</dt>
          <dd className="k-fingerprint">{prompt.fingerprint}</dd>
          {changed ? (
            <>
              <dt>Previously trusted</dt>
              <dd className="k-fingerprint">{prompt.expected}</dd>
            </>
          ) : null}
        </dl>
      </DialogContent>
    </Dialog>
  );
}

/**
 * Saving new credentials replaces the sign-in fields only: fields this
 * dialog never asks for (the sudo password) stay as they were stored.
 */
export function mergeSignIn(stored: ServerSecret | null, fresh: ServerSecret): ServerSecret {
  const kept: ServerSecret = stored?.sudoPassword ? { sudoPassword: stored.sudoPassword } : {};
  return { ...kept, ...fresh };
}

async function saveToVault(request: CredentialRequest, authMethod: AuthMethod, secret: ServerSecret): Promise<void> {
  const own = liveServer(request.profile.id);
  if (!own) return;
  let stored: ServerSecret | null = null;
  if (own.secretCiphertext) {
    try {
      stored = await vault.decrypt(own.id, own.secretCiphertext);
    } catch {
      stored = null;
    }
  }
  const merged = mergeSignIn(stored, authMethod === "agent" ? {} : secret);
  const secretCiphertext = isEmptySecret(merged) ? "" : await vault.encrypt(own.id, merged);
  saveServer({ id: own.id, authMethod, secretCiphertext });
}

function CredentialsDialog({ request }: { request: CredentialRequest }) {
  const { profile, reason } = request;
  const rejected = reason === "rejected";
  const answer = useConnectionStore((s) => s.resolveCredentials);
  const [method, setMethod] = useState<AuthMethod>(rejected && profile.authMethod === "agent" ? "password" : profile.authMethod);
  const [password, setPassword] = useState("");
  const [path, setPath] = useState("");
  const [key, setKey] = useState("");
  const [passphrase, setPassphrase] = useState("");
  const [save, setSave] = useState(true);
  const [missing, setMissing] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const canSend = method === "agent" || (method === "password" ? password !== "" : key.trim() !== "" || path.trim() !== "");
  const edit = <T,>(f: (v: T) => void) => (v: T) => {
    setMissing(null);
    f(v);
  };

  const send = async () => {
    if (!canSend) {
      setMissing(method === "password" ? "Enter a password to continue." : "Choose a key file or paste a private key to continue.");
      return;
    }
    setBusy(true);
    try {
      let secret: ServerSecret = {};
      if (method === "password") secret = { password };
      else if (method === "private_key") {
        const pasted = key.trim() ? key : (path.trim() ? await readKeyFile(path.trim()) : undefined);
        if (path.trim()) secret.identityPath = path.trim();
        if (pasted) secret.privateKey = pasted;
        if (passphrase) secret.passphrase = passphrase;
      }
      if (save) {
        if (!vault.isUnlocked() && !(await vault.ensureUnlocked())) return;
        try {
          await saveToVault(request, method, secret);
        } catch {
          /* the connect goes on with the answer; the save is retried next time */
        }
      }
      answer({ secret, authMethod: method });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog open onOpenChange={(open) => !open && answer(null)}>
      <DialogContent
        title={rejected ? `${profile.label} refused the sign-in` : `Sign in to ${profile.label}`}
        description={`${profile.username}@${profile.host}:${profile.port}`}
        width="sm"
        testId="credentials-dialog"
        footer={
          <>
            <Button onClick={() => answer(null)}>Cancel</Button>
            <Button variant="primary" disabled={!canSend || busy} onClick={() => void send()} data-testid="credentials-send">
              {rejected ? "Try again" : "Connect"}
            </Button>
          </>
        }
      >
        {rejected ? (
          <div className="k-warning-box" role="alert">
            {profile.authMethod === "agent"
              ? "Your SSH agent holds no key this server accepts. Sign in another way to continue."
              : "The server rejected the credentials Kavrin had saved. They may have been rotated."}
          </div>
        ) : null}
        <Field label="Method">
          <Select
            label="Method"
            value={method}
            onValueChange={edit((v: string) => setMethod(v as AuthMethod))}
            options={[
              { value: "password", label: "Password" },
              { value: "private_key", label: "Private key" },
              { value: "agent", label: "SSH agent" },
            ]}
          />
        </Field>
        {method === "password" ? (
          <Field label="Password" htmlFor="cred-password" error={missing}>
            <Input
              id="cred-password"
              type="password"
              data-autofocus
              value={password}
              onChange={(e) => edit(setPassword)(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") void send();
              }}
            />
          </Field>
        ) : null}
        {method === "private_key" ? (
          <>
            <Field label="Key file on this computer" htmlFor="cred-path" hint="Kavrin reads the file when connecting." error={missing}>
              <div style={{ display: "flex", gap: 6 }}>
                <Input id="cred-path" placeholder="~/.ssh/id_ed25519" value={path} onChange={(e) => edit(setPath)(e.target.value)} />
                <Button
                  onClick={async () => {
                    const p = await chooseKeyFile();
                    if (p) {
                      setMissing(null);
                      setPath(p);
                      setKey("");
                    }
                  }}
                >
                  Browse
                </Button>
              </div>
            </Field>
            <Field label="Or paste the key" htmlFor="cred-key" hint="Takes precedence over the file path if both are set">
              <Textarea id="cred-key" placeholder={KEY_PLACEHOLDER} value={key} onChange={(e) => edit(setKey)(e.target.value)} />
            </Field>
            <Field label="Passphrase" htmlFor="cred-passphrase">
              <Input id="cred-passphrase" type="password" value={passphrase} onChange={(e) => edit(setPassphrase)(e.target.value)} />
            </Field>
          </>
        ) : null}
        {method === "agent" ? <p className="k-form-note">Kavrin will ask your SSH agent for a key this server accepts.</p> : null}
        <label className="k-form-note">
          <Switch checked={save} onCheckedChange={setSave} label="Save in the vault" /> Save in the vault
        </label>
      </DialogContent>
    </Dialog>
  );
}

function InteractiveDialog({ event }: { event: InteractiveEvent }) {
  const answer = useConnectionStore((s) => s.answerInteractive);
  const [values, setValues] = useState<string[]>(() => event.prompts.map(() => ""));
  const send = () => answer(values);
  return (
    <Dialog open onOpenChange={(open) => !open && answer(null)}>
      <DialogContent
        title={event.name.trim() || "The server needs another answer"}
        description={`${event.username}@${event.host}:${event.port}`}
        width="sm"
        testId="interactive-dialog"
        footer={
          <>
            <Button onClick={() => answer(null)}>Cancel</Button>
            <Button variant="primary" onClick={send} data-testid="interactive-send">
              Send
            </Button>
          </>
        }
      >
        <p className="k-form-note">
          {event.instruction.trim() || "This server asks for more than a password — a verification code, usually from an authenticator app."}
        </p>
        {event.prompts.map((p, i) => (
          <Field key={i} label={p.prompt.trim() || "Answer"} htmlFor={`ki-${i}`}>
            <Input
              id={`ki-${i}`}
              type={p.echo ? "text" : "password"}
              data-autofocus={i === 0 ? true : undefined}
              value={values[i]}
              onChange={(e) => setValues((v) => v.map((x, j) => (j === i ? e.target.value : x)))}
              onKeyDown={(e) => {
                if (e.key === "Enter" && i === event.prompts.length - 1) send();
              }}
            />
          </Field>
        ))}
      </DialogContent>
    </Dialog>
  );
}

/** Mounted once by the window: the three questions connecting can ask. */
export function ConnectionDialogs() {
  const hostKey = useConnectionStore((s) => s.hostKeyRequest);
  const credentials = useConnectionStore((s) => s.credentialRequest);
  const interactive = useConnectionStore((s) => s.interactiveQueue[0]?.event);
  return (
    <>
      {hostKey ? <HostKeyDialog key={hostKey.id} request={hostKey} /> : null}
      {credentials ? <CredentialsDialog key={credentials.id} request={credentials} /> : null}
      {interactive ? <InteractiveDialog key={interactive.id} event={interactive} /> : null}
    </>
  );
}
