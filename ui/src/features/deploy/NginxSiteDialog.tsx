// An nginx site for a deploy path: a reverse proxy or a static site, optionally with a certificate.
// A configuration loaded from a file is installed as root, so it is shown in full and sent only
// after the user has read it and said so.

import { useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Field, Input, Label, SegmentedControl, Switch } from "@/components/ui/controls";
import { errorMessage } from "@/lib/ipc";
import type { NginxSiteRequest } from "@/types/ipc";
import { EXAMPLE_DOMAIN, serverNamesError, siteNameError } from "@/features/services/domain";
import { ensureSudoPasswordForSession } from "@/features/services/sudoPassword";
import { workingDirectory, type DeployNginxConfig } from "./model";
import { DEFAULT_PROXY } from "./projectHints";
import { RemoteFolderPicker } from "./RemoteFolderPicker";
import { deployCalls } from "./service";
import type { SiteForm as NginxTabSiteForm } from "@/features/services/nginx/siteForm";

export interface NginxSiteDialogProps {
  sessionId: string;
  remotePath: string;
  useReleases: boolean;
  initial?: DeployNginxConfig | null;
  proxyPass?: string | null;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

// The Nginx tab's create form without its advanced text, which a target's site takes from its file.
export type SiteForm = Omit<NginxTabSiteForm, "advanced" | "advancedConfig">;

export function initialSiteForm(p: Pick<NginxSiteDialogProps, "initial" | "proxyPass" | "remotePath" | "useReleases">): SiteForm {
  const i = p.initial;
  return {
    name: i?.name ?? "",
    serverName: i?.serverName || i?.name || "",
    mode: i?.mode ?? "proxy",
    proxyPass: i?.proxyPass || p.proxyPass || DEFAULT_PROXY,
    root: i?.root || workingDirectory(p.remotePath, p.useReleases),
    issueTls: i?.issueTls ?? false,
    tlsEmail: i?.tlsEmail ?? "",
  };
}

/** Typing the site name carries the server name along while it was empty or still the old name. */
export function withSiteName(f: SiteForm, name: string): SiteForm {
  const follows = !f.serverName.trim() || f.serverName === f.name;
  return { ...f, name, serverName: follows ? name : f.serverName };
}

export function siteRequest(f: SiteForm, root: string, advancedConfig: string | null): NginxSiteRequest {
  const name = f.name.trim();
  const proxy = f.mode === "proxy";
  return {
    name,
    serverName: f.serverName.trim() || name,
    proxyPass: proxy ? f.proxyPass.trim() : null,
    root: proxy ? null : f.root.trim() || root,
    enable: true,
    issueTls: f.issueTls,
    tlsEmail: f.issueTls ? f.tlsEmail.trim() : null,
    advancedConfig,
  };
}

export function NginxSiteDialog(props: NginxSiteDialogProps) {
  const { sessionId, open, onOpenChange } = props;
  const [form, setForm] = useState<SiteForm>(() => initialSiteForm(props));
  const [busy, setBusy] = useState(false);
  const [picking, setPicking] = useState(false);
  const [accepted, setAccepted] = useState(false);
  const root = workingDirectory(props.remotePath, props.useReleases);
  const advanced = props.initial?.advancedConfig?.trim() || null;
  const set = <K extends keyof SiteForm>(key: K, v: SiteForm[K]) => setForm((f) => ({ ...f, [key]: v }));

  const nameError = form.name.trim() ? siteNameError(form.name.trim()) : null;
  const serverError = form.serverName.trim() ? serverNamesError(form.serverName.trim()) : null;
  const valid = !!form.name.trim() && !!form.serverName.trim() && !nameError && !serverError && !(form.issueTls && !form.tlsEmail.trim()) && (!advanced || accepted);

  const createSite = async () => {
    setBusy(true);
    try {
      const sudo = await ensureSudoPasswordForSession(sessionId);
      await deployCalls.createSite(sessionId, siteRequest(form, root, advanced), sudo);
      toast.success(form.issueTls ? "Nginx site created and certificate requested" : "Nginx site created");
      onOpenChange(false);
    } catch (err) {
      toast.error("Could not create the Nginx site", { description: errorMessage(err) });
    } finally {
      setBusy(false);
    }
  };

  const footer = (
    <>
      <Button variant="ghost" onClick={() => onOpenChange(false)}>
        Cancel
      </Button>
      <Button variant="primary" disabled={!valid || busy} onClick={() => void createSite()} data-testid="site-create">
        Create site
      </Button>
    </>
  );
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent title="Create Nginx site" description="A reverse proxy or static site for this deploy path." footer={footer} testId="site-dialog">
        <div className="k-form">
          <Field label="Site name" htmlFor="site-name" error={nameError} hint={`A domain, such as app.${EXAMPLE_DOMAIN}.`}>
            <Input id="site-name" data-testid="site-name" value={form.name} onChange={(e) => setForm((f) => withSiteName(f, e.target.value))} />
          </Field>
          <Field label="server_name" htmlFor="site-server" error={serverError}>
            <Input id="site-server" data-testid="site-server-name" value={form.serverName} onChange={(e) => set("serverName", e.target.value)} />
          </Field>
          <SegmentedControl
            value={form.mode}
            label="Mode"
            segments={[
              { value: "proxy", label: "Reverse proxy" },
              { value: "static", label: "Static" },
            ]}
            onChange={(v) => set("mode", v)}
          />
          {form.mode === "proxy" ? (
            <Field label="proxy_pass" htmlFor="site-proxy">
              <Input id="site-proxy" data-testid="site-proxy" placeholder={form.proxyPass || DEFAULT_PROXY} value={form.proxyPass} onChange={(e) => set("proxyPass", e.target.value)} />
            </Field>
          ) : (
            <Field label="Document root" htmlFor="site-root">
              <div className="k-row">
                <Input id="site-root" placeholder={root} value={form.root} onChange={(e) => set("root", e.target.value)} />
                <Button size="sm" variant="ghost" onClick={() => setPicking(true)}>
                  Browse
                </Button>
              </div>
            </Field>
          )}
          <div className="k-row">
            <Label>HTTPS (certbot)</Label>
            <Switch checked={form.issueTls} onCheckedChange={(v) => set("issueTls", v)} label="HTTPS (certbot)" />
          </div>
          <div className="k-field-hint">Runs certbot --nginx after the site is enabled.</div>
          {form.issueTls ? (
            <Field label="Certificate email" htmlFor="site-email">
              <Input id="site-email" type="email" value={form.tlsEmail} onChange={(e) => set("tlsEmail", e.target.value)} />
            </Field>
          ) : null}
          {advanced ? (
            <div className="k-site-advanced" data-testid="site-advanced">
              <div className="k-label">Configuration from the config file</div>
              <div className="k-field-hint">This whole text is installed as the site&apos;s nginx configuration, as root. Read it before you create the site.</div>
              <pre className="k-mono k-site-advanced-text">{advanced}</pre>
              <label className="k-row k-small">
                <input type="checkbox" checked={accepted} onChange={(e) => setAccepted(e.target.checked)} data-testid="site-accept-advanced" />
                Install this configuration as written
              </label>
            </div>
          ) : null}
        </div>
        {picking ? (
          <RemoteFolderPicker sessionId={sessionId} initialPath={form.root || root} open onOpenChange={(o) => !o && setPicking(false)} onSelect={(p) => set("root", p)} />
        ) : null}
      </DialogContent>
    </Dialog>
  );
}
