// Editing one site's file, and HTTPS for it: the file is written (the core tests and reloads nginx),
// then, with HTTPS on, the site is enabled and certbot issues for the names in its server_name.

import { useEffect, useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Spinner, Textarea } from "@/components/ui/controls";
import type { NginxSite } from "@/types/ipc";
import { domainsFromNginxConfig } from "../domain";
import { runWithSudo } from "../tabAction";
import { HttpsBlock } from "./NginxCreateDialog";
import { certbot, markCertificatesStale, nginx } from "./sites";

export interface NginxEditDialogProps {
  sessionId: string;
  site: NginxSite;
  onClose: () => void;
  onSaved: () => void;
}

export function NginxEditDialog({ sessionId, site, onClose, onSaved }: NginxEditDialogProps) {
  const [text, setText] = useState("");
  const [loading, setLoading] = useState(true);
  const [busy, setBusy] = useState(false);
  const [issueTls, setIssueTls] = useState(false);
  const [email, setEmail] = useState("");
  const path = site.availablePath;

  useEffect(() => {
    // Read once per session and path; an answer that comes after the dialog closed is dropped.
    let live = true;
    setLoading(true);
    void runWithSudo(sessionId, async (sudo) => ({ text: await nginx.readFile(sessionId, path, sudo) })).then((read) => {
      if (!live) return;
      if (!read) return onClose();
      setText(read.text);
      setLoading(false);
    });
    return () => {
      live = false;
    };
    // onClose is the caller's; a new function for it is not a reason to read again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sessionId, path]);

  const save = async () => {
    setBusy(true);
    // Each step that succeeded stays done: a failed certificate leaves the file saved.
    const done = await runWithSudo(sessionId, async (sudo) => {
      await nginx.writeFile(sessionId, path, text, sudo);
      if (!issueTls) {
        toast.success("Nginx config saved");
        return true;
      }
      const domains = domainsFromNginxConfig(text, site.name);
      if (domains.length === 0) throw new Error("Add a domain in server_name before issuing HTTPS.");
      if (!site.enabled) await nginx.setEnabled(sessionId, site.name, true, sudo);
      await certbot.issue(sessionId, domains, email.trim(), sudo);
      toast.success("Nginx config saved and certificate issued");
      return true;
    });
    setBusy(false);
    if (issueTls) markCertificatesStale(sessionId);
    if (!done) return;
    onSaved();
    onClose();
  };

  const blocked = busy || loading || (issueTls && email.trim() === "");
  return (
    <Dialog open onOpenChange={(open) => (open ? undefined : onClose())}>
      <DialogContent
        title={`Edit ${site.name}`}
        description={path}
        width="lg"
        testId="nginx-edit"
        footer={
          <>
            <Button variant="ghost" onClick={onClose}>Cancel</Button>
            <Button variant="primary" disabled={blocked} onClick={() => void save()} data-testid="nginx-edit-save">Save</Button>
          </>
        }
      >
        {loading ? (
          <div className="k-svc-center"><Spinner size={20} /></div>
        ) : (
          <div className="k-svc-form">
            <Textarea className="k-svc-mono" rows={16} value={text} aria-label="Site configuration" data-testid="nginx-edit-text" onChange={(e) => setText(e.target.value)} />
            <HttpsBlock
              text="Enables this site, then runs certbot --nginx for its server_name."
              on={issueTls}
              email={email}
              onToggle={setIssueTls}
              onEmail={setEmail}
            />
          </div>
        )}
      </DialogContent>
    </Dialog>
  );
}
