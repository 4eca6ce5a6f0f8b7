import { useEffect, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Field, Input, Select, Switch, Textarea } from "@/components/ui/controls";
import { chooseKeyFile, KEY_PLACEHOLDER, readKeyFile } from "@/features/connection/keyFile";
import { liveFolders, liveServers, newId, saveServer } from "./store";
import { buildOptions, formFromProfile, gatherSecret, parsePort, splitTags, type ServerForm } from "./serverForm";
import type { AuthMethod, ServerProfile, ServerSecret } from "./types";
import { isEmptySecret, vault } from "./vault";

export const HOST_REQUIRED = "A hostname or IP address is required.";
export const SEAL_FAILED =
  "Kavrin could not reach the key that encrypts credentials, so they were not saved. Open the shield in the title bar to restore it, or leave the fields empty.";

const METHODS: { value: AuthMethod; label: string }[] = [
  { value: "password", label: "Password" },
  { value: "private_key", label: "Private key" },
  { value: "agent", label: "SSH agent" },
];

export interface ServerDialogProps {
  profile?: ServerProfile;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

export function ServerDialog({ profile, open, onOpenChange }: ServerDialogProps) {
  const [form, setForm] = useState<ServerForm>(() => formFromProfile(profile, null));
  // Whether the stored secret was read into the form (or there was none): only then do empty fields clear it.
  const [secretRead, setSecretRead] = useState(!profile?.secretCiphertext);
  const [full, setFull] = useState(!!profile);
  const [tab, setTab] = useState<"connection" | "authentication" | "advanced">("connection");
  const [error, setError] = useState<string | null>(null);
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

  const set = <K extends keyof ServerForm>(key: K, value: ServerForm[K]) => setForm((f) => ({ ...f, [key]: value }));

  const save = async () => {
    setError(null);
    const host = form.host.trim();
    if (!host) return setError(HOST_REQUIRED);
    const port = parsePort(form.port);
    if ("error" in port) return setError(port.error);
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
        if (!vault.isUnlocked() && !(await vault.ensureUnlocked())) return setError(SEAL_FAILED);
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
          return setError(SEAL_FAILED);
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
      onOpenChange(false);
    } finally {
      setSaving(false);
    }
  };

  const folders = liveFolders();
  const jumpTargets = liveServers().filter((s) => s.id !== profile?.id);
  const field = (label: string, key: keyof ServerForm, extra: { hint?: string; placeholder?: string; type?: string; span?: boolean } = {}) => (
    <div className={extra.span ? "k-span-2" : undefined}>
      <Field label={label} htmlFor={`srv-${key}`} hint={extra.hint}>
        <Input
          id={`srv-${key}`}
          type={extra.type ?? "text"}
          placeholder={extra.placeholder}
          value={form[key] as string}
          onChange={(e) => set(key, e.target.value as never)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void save();
          }}
        />
      </Field>
    </div>
  );

  const connection = (
    <div className="k-form-grid">
      {field("Name", "label", { placeholder: "Production web" })}
      {field("Host", "host", { hint: "Hostname or IP address", placeholder: "203.0.113.10" })}
      {field("Port", "port")}
      {field("Username", "username")}
      {full ? (
        <>
          <Field label="Folder">
            <Select
              label="Folder"
              value={form.folder ?? "none"}
              onValueChange={(v) => set("folder", v === "none" ? null : v)}
              options={[{ value: "none", label: "No folder" }, ...folders.map((f) => ({ value: f.id, label: f.name }))]}
            />
          </Field>
          <Field label="Jump host" hint="Connect through this bastion (ProxyJump)">
            <Select
              label="Jump host"
              value={form.jumpHost ?? "none"}
              onValueChange={(v) => set("jumpHost", v === "none" ? null : v)}
              options={[{ value: "none", label: "Direct connection" }, ...jumpTargets.map((s) => ({ value: s.id, label: `${s.label} (${s.host})` }))]}
            />
          </Field>
          {field("Start directory", "startPath", { hint: "Defaults to the login home directory", placeholder: "/var/www" })}
          {field("Tags", "tags", { hint: "Comma separated", placeholder: "prod, web" })}
          <div className="k-span-2">
            <Field label="Notes" htmlFor="srv-notes">
              <Textarea id="srv-notes" value={form.notes} onChange={(e) => set("notes", e.target.value)} />
            </Field>
          </div>
          <label className="k-span-2 k-form-note">
            <Switch checked={form.isFavorite} onCheckedChange={(v) => set("isFavorite", v)} label="Pin to favourites" /> Pin to favourites
          </label>
        </>
      ) : null}
    </div>
  );

  const statusLine = vault.isUnlocked()
    ? "Credentials are encrypted with AES-256-GCM before they leave this screen."
    : vault.protectionLevel() === "off"
      ? "The key that encrypts credentials is not available — open the shield in the title bar to restore it."
      : "The vault is locked — unlock it to save credentials.";

  const authentication = (
    <div className="k-form-grid">
      <div className="k-span-2">
        <Field label="Method">
          <Select label="Method" value={form.authMethod} onValueChange={(v) => set("authMethod", v as AuthMethod)} options={METHODS} />
        </Field>
      </div>
      {form.authMethod === "password" ? field("Password", "password", { type: "password", hint: full ? "Leave empty to be prompted on every connection" : undefined, span: true }) : null}
      {form.authMethod === "private_key" ? (
        <>
          <div className="k-span-2">
            <Field label="Key file on this computer" htmlFor="srv-identityPath" hint="Kavrin reads the file when connecting.">
              <div style={{ display: "flex", gap: 6 }}>
                <Input id="srv-identityPath" placeholder="~/.ssh/id_ed25519" value={form.identityPath} onChange={(e) => set("identityPath", e.target.value)} />
                <Button
                  onClick={async () => {
                    const path = await chooseKeyFile();
                    if (path) setForm((f) => ({ ...f, identityPath: path, privateKey: "" }));
                  }}
                >
                  Browse
                </Button>
              </div>
            </Field>
          </div>
          {full ? (
            <div className="k-span-2">
              <Field label="Or paste the key" htmlFor="srv-privateKey" hint="Takes precedence over the file path if both are set">
                <Textarea id="srv-privateKey" placeholder={KEY_PLACEHOLDER} value={form.privateKey} onChange={(e) => set("privateKey", e.target.value)} />
              </Field>
              <Button
                size="sm"
                onClick={async () => {
                  const path = await chooseKeyFile();
                  const text = path ? await readKeyFile(path) : undefined;
                  if (text) set("privateKey", text);
                }}
              >
                Import from file
              </Button>
            </div>
          ) : null}
          {full ? field("Key passphrase", "passphrase", { type: "password", span: true }) : null}
        </>
      ) : null}
      {form.authMethod === "agent" ? <p className="k-span-2 k-form-note">Kavrin will ask your running SSH agent for identities. Nothing is stored.</p> : null}
      {full ? (
        <>
          {field("Sudo password", "sudoPassword", { type: "password", hint: "Optional; used by service actions that need elevation", span: true })}
          <p className="k-span-2 k-form-note">{statusLine}</p>
        </>
      ) : null}
    </div>
  );

  const advanced = (
    <div className="k-form-grid">
      {field("Keepalive", "keepalive", { hint: "seconds", placeholder: "30" })}
      {field("Connect timeout", "connectTimeout", { hint: "seconds", placeholder: "20" })}
      {field("Telemetry poll", "metricsInterval", { hint: "milliseconds", placeholder: "2000" })}
      <div className="k-span-2">
        <Field label="Startup commands" htmlFor="srv-startup" hint="One per line, run when a shell opens">
          <Textarea id="srv-startup" value={form.startupCommands} onChange={(e) => set("startupCommands", e.target.value)} />
        </Field>
      </div>
      <div className="k-span-2">
        <Field label="Environment" htmlFor="srv-env" hint="KEY=value, one per line">
          <Textarea id="srv-env" placeholder="LANG=en_US.UTF-8" value={form.environment} onChange={(e) => set("environment", e.target.value)} />
        </Field>
      </div>
      <label className="k-span-2 k-form-note">
        <Switch checked={form.autoReconnect} onCheckedChange={(v) => set("autoReconnect", v)} label="Auto-reconnect with backoff on drop" /> Auto-reconnect with backoff on drop
      </label>
    </div>
  );

  const tabs: { id: typeof tab; label: string; body: ReactNode }[] = [
    { id: "connection", label: "Connection", body: connection },
    { id: "authentication", label: "Authentication", body: authentication },
    { id: "advanced", label: "Advanced", body: advanced },
  ];

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        title={profile ? `Edit ${profile.label}` : "New server"}
        description={full && profile ? "Connection details follow your account; credentials are encrypted on this device before they are stored." : !full ? "Host, user and how to log in. Everything else can wait." : undefined}
        width="lg"
        testId="server-dialog"
        footer={
          <>
            <Button onClick={() => onOpenChange(false)}>Cancel</Button>
            <Button variant="primary" disabled={saving} onClick={() => void save()} data-testid="server-dialog-save">
              {profile ? "Save changes" : "Add server"}
            </Button>
          </>
        }
      >
        {full ? (
          <>
            <div className="k-dialog-tabs" role="tablist">
              {tabs.map((t) => (
                <button key={t.id} type="button" role="tab" className="k-dialog-tab" aria-selected={tab === t.id} onClick={() => setTab(t.id)}>
                  {t.label}
                </button>
              ))}
            </div>
            {tabs.find((t) => t.id === tab)?.body}
          </>
        ) : (
          <>
            {connection}
            {authentication}
            <Button variant="link" onClick={() => setFull(true)}>
              Advanced settings
            </Button>
          </>
        )}
        {error ? (
          <div className="k-form-error" role="alert">
            {error}
          </div>
        ) : null}
      </DialogContent>
    </Dialog>
  );
}

function pickSecretFields(f: ServerForm): Partial<ServerForm> {
  return { password: f.password, identityPath: f.identityPath, privateKey: f.privateKey, passphrase: f.passphrase, sudoPassword: f.sudoPassword };
}
