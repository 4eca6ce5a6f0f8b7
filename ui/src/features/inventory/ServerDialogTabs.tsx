// The server dialog's tabs. The short form (a new server) shows the first two with only the
// fields needed to log in; `full` adds the rest.

import type { Dispatch, SetStateAction } from "react";
import { Button } from "@/components/ui/Button";
import { Field, Input, Select, Switch, Textarea } from "@/components/ui/controls";
import { chooseKeyFile, KEY_PLACEHOLDER, readKeyFile } from "@/features/connection/keyFile";
import { liveFolders, liveServers } from "./store";
import type { ServerForm } from "./serverForm";
import type { AuthMethod } from "./types";
import type { SetField } from "./useServerDialog";
import { vault } from "./vault";

const METHODS: { value: AuthMethod; label: string }[] = [
  { value: "password", label: "Password" },
  { value: "private_key", label: "Private key" },
  { value: "agent", label: "SSH agent" },
];

export interface TabProps {
  form: ServerForm;
  set: SetField;
  full: boolean;
  /** Enter in a text field saves. */
  onSubmit: () => void;
}

type TextKey = { [K in keyof ServerForm]: string extends ServerForm[K] ? (ServerForm[K] extends string ? K : never) : never }[keyof ServerForm];

function TextField({
  label,
  name,
  form,
  set,
  onSubmit,
  hint,
  placeholder,
  type,
  span,
}: { label: string; name: TextKey; hint?: string; placeholder?: string; type?: string; span?: boolean } & Omit<TabProps, "full">) {
  return (
    <div className={span ? "k-span-2" : undefined}>
      <Field label={label} htmlFor={`srv-${name}`} hint={hint}>
        <Input
          id={`srv-${name}`}
          type={type ?? "text"}
          placeholder={placeholder}
          value={form[name]}
          onChange={(e) => set(name, e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") onSubmit();
          }}
        />
      </Field>
    </div>
  );
}

export function ConnectionTab({ form, set, full, onSubmit, profileId }: TabProps & { profileId?: string }) {
  const text = { form, set, onSubmit };
  const folders = liveFolders();
  const jumpTargets = liveServers().filter((s) => s.id !== profileId);
  return (
    <div className="k-form-grid">
      <TextField {...text} label="Name" name="label" placeholder="Production web" />
      <TextField {...text} label="Host" name="host" hint="Hostname or IP address" placeholder="203.0.113.10" />
      <TextField {...text} label="Port" name="port" />
      <TextField {...text} label="Username" name="username" />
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
          <TextField {...text} label="Start directory" name="startPath" hint="Defaults to the login home directory" placeholder="/var/www" />
          <TextField {...text} label="Tags" name="tags" hint="Comma separated" placeholder="prod, web" />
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
}

// Locked at level off with nothing sealed (a first start, say), saving makes the key and seals: no alarm.
const vaultStatusLine = () =>
  vault.isUnlocked() || (vault.protectionLevel() === "off" && !vault.keyMissing())
    ? "Credentials are encrypted with AES-256-GCM before they leave this screen."
    : vault.protectionLevel() === "off"
      ? "The key that encrypts credentials is not available — open the shield in the title bar to restore it."
      : "The vault is locked — unlock it to save credentials.";

export function AuthenticationTab({ form, set, setForm, full, onSubmit }: TabProps & { setForm: Dispatch<SetStateAction<ServerForm>> }) {
  const text = { form, set, onSubmit };
  return (
    <div className="k-form-grid">
      <div className="k-span-2">
        <Field label="Method">
          <Select label="Method" value={form.authMethod} onValueChange={(v) => set("authMethod", v as AuthMethod)} options={METHODS} />
        </Field>
      </div>
      {form.authMethod === "password" ? (
        <TextField {...text} label="Password" name="password" type="password" hint={full ? "Leave empty to be prompted on every connection" : undefined} span />
      ) : null}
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
          {full ? <TextField {...text} label="Key passphrase" name="passphrase" type="password" span /> : null}
        </>
      ) : null}
      {form.authMethod === "agent" ? <p className="k-span-2 k-form-note">Kavrin will ask your running SSH agent for identities. Nothing is stored.</p> : null}
      {full ? (
        <>
          <TextField {...text} label="Sudo password" name="sudoPassword" type="password" hint="Optional; used by service actions that need elevation" span />
          <p className="k-span-2 k-form-note">{vaultStatusLine()}</p>
        </>
      ) : null}
    </div>
  );
}

export function AdvancedTab({ form, set, onSubmit }: Omit<TabProps, "full">) {
  const text = { form, set, onSubmit };
  return (
    <div className="k-form-grid">
      <TextField {...text} label="Keepalive" name="keepalive" hint="seconds" placeholder="30" />
      <TextField {...text} label="Connect timeout" name="connectTimeout" hint="seconds" placeholder="20" />
      <TextField {...text} label="Telemetry poll" name="metricsInterval" hint="milliseconds" placeholder="2000" />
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
}
