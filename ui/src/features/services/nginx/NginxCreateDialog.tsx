// "New Nginx site": a proxy or static site from a template, or a whole configuration text in the
// advanced mode, optionally with HTTPS through certbot.

import { Sparkles } from "lucide-react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Field, Input, Switch, Textarea } from "@/components/ui/controls";
import { EXAMPLE_DOMAIN, siteNameError } from "../domain";
import type { SudoCall } from "../tabAction";
import { openAiAssist } from "@/features/assistant/assist";
import { canCreate, DEFAULT_UPSTREAM, serverNameFieldError, siteRequest, withName, type SiteForm } from "./siteForm";
import { nginx } from "./sites";

const ADVANCED_PLACEHOLDER = ["server {", "    listen 80;", `    server_name ${EXAMPLE_DOMAIN};`, "    ...", "}"].join("\n");
const DOMAIN_HINT = `Must be a domain such as ${EXAMPLE_DOMAIN}`;
export const EXAMPLE_EMAIL = "admin@example.com";

/** What the assist dialog starts from: the site as the form describes it so far. */
export function seedText(form: SiteForm): string {
  const names = form.serverName.trim() || form.name.trim();
  const what = form.mode === "static" ? `serve static files from ${form.root.trim() || `/var/www/${form.name.trim() || "site"}`}` : `proxy to ${form.proxyPass.trim() || DEFAULT_UPSTREAM}`;
  return `A server block for ${names || EXAMPLE_DOMAIN} that should ${what}${form.issueTls ? ", with HTTPS" : ""}.`;
}

export interface NginxCreateDialogProps {
  sessionId: string;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  form: SiteForm;
  onFormChange: (form: SiteForm) => void;
  busy: boolean;
  run: <T>(call: SudoCall<T>) => Promise<T | undefined>;
  onDone: () => void;
}

export function NginxCreateDialog({ sessionId, open, onOpenChange, form, onFormChange, busy, run, onDone }: NginxCreateDialogProps) {
  const set = (patch: Partial<SiteForm>) => onFormChange({ ...form, ...patch });
  const create = async () => {
    const request = siteRequest(form);
    const created = await run((sudo) => nginx.createSite(sessionId, request, sudo));
    if (created) {
      toast.success(request.issueTls ? "Site created and certificate requested" : "Site created");
      onOpenChange(false);
    }
    onDone();
  };
  // The draft lands in the advanced text, where the whole server block is edited.
  const suggest = () =>
    openAiAssist({
      mode: "nginx",
      context: seedText(form),
      onInsert: (text) => onFormChange({ ...form, advanced: true, advancedConfig: text }),
    });
  const nameError = siteNameError(form.name);
  const serverError = serverNameFieldError(form);
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        title="New Nginx site"
        width={form.advanced ? "lg" : "md"}
        testId="nginx-create"
        footer={
          <>
            <Button variant="ghost" onClick={() => onOpenChange(false)}>Cancel</Button>
            <Button variant="primary" disabled={!canCreate(form, busy)} onClick={() => void create()} data-testid="nginx-create-submit">
              Create
            </Button>
          </>
        }
      >
        <div className="k-svc-form">
          <div className="k-svc-form-tools">
            <Button size="sm" variant={form.advanced ? "primary" : "ghost"} aria-pressed={form.advanced} onClick={() => set({ advanced: !form.advanced })}>
              Advanced
            </Button>
            <Button size="sm" variant="ghost" onClick={suggest}>
              <Sparkles size={14} /> Suggest with AI
            </Button>
          </div>
          <Field label="Site name" htmlFor="nginx-site-name" error={nameError} hint={DOMAIN_HINT}>
            <Input id="nginx-site-name" value={form.name} placeholder={EXAMPLE_DOMAIN} invalid={!!nameError} onChange={(e) => onFormChange(withName(form, e.target.value))} />
          </Field>
          <Field
            label="server_name"
            htmlFor="nginx-server-name"
            error={serverError}
            hint={form.issueTls ? "Domains for the certificate, space-separated." : DOMAIN_HINT}
          >
            <Input id="nginx-server-name" value={form.serverName} placeholder={`app.${EXAMPLE_DOMAIN}`} invalid={!!serverError} onChange={(e) => set({ serverName: e.target.value })} />
          </Field>
          {form.advanced ? (
            <Field label="Nginx config" htmlFor="nginx-advanced">
              <Textarea id="nginx-advanced" className="k-svc-mono" rows={14} value={form.advancedConfig} placeholder={ADVANCED_PLACEHOLDER} onChange={(e) => set({ advancedConfig: e.target.value })} />
            </Field>
          ) : (
            <>
              <div className="k-svc-form-choice">
                <Button size="sm" variant={form.mode === "proxy" ? "primary" : "ghost"} onClick={() => set({ mode: "proxy" })}>Reverse proxy</Button>
                <Button size="sm" variant={form.mode === "static" ? "primary" : "ghost"} onClick={() => set({ mode: "static" })}>Static</Button>
              </div>
              {form.mode === "proxy" ? (
                <Field label="proxy_pass" htmlFor="nginx-proxy-pass">
                  <Input id="nginx-proxy-pass" value={form.proxyPass} placeholder={DEFAULT_UPSTREAM} onChange={(e) => set({ proxyPass: e.target.value })} />
                </Field>
              ) : (
                <Field label="Document root" htmlFor="nginx-root">
                  <Input id="nginx-root" value={form.root} placeholder={`/var/www/${form.name || "site"}`} onChange={(e) => set({ root: e.target.value })} />
                </Field>
              )}
            </>
          )}
          <HttpsBlock
            text="Runs certbot --nginx on this site after it is enabled. HTTPS will not land on the default site."
            on={form.issueTls}
            email={form.tlsEmail}
            onToggle={(issueTls) => set({ issueTls })}
            onEmail={(tlsEmail) => set({ tlsEmail })}
          />
        </div>
      </DialogContent>
    </Dialog>
  );
}

export function HttpsBlock({ text, on, email, onToggle, onEmail }: { text: string; on: boolean; email: string; onToggle: (on: boolean) => void; onEmail: (email: string) => void }) {
  return (
    <div className="k-svc-https">
      <div className="k-svc-https-head">
        <div>
          <div className="k-svc-caps">HTTPS (certbot)</div>
          <div className="k-svc-sub">{text}</div>
        </div>
        <Switch checked={on} onCheckedChange={onToggle} label="HTTPS (certbot)" />
      </div>
      {on ? (
        <Field label="Certificate email" htmlFor="nginx-tls-email">
          <Input id="nginx-tls-email" type="email" value={email} placeholder={EXAMPLE_EMAIL} onChange={(e) => onEmail(e.target.value)} />
        </Field>
      ) : null}
    </div>
  );
}
