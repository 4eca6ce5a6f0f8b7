// The certificates tab: the server's certbot certificates with their state, renewed one or all.

import { RefreshCw, RotateCcw } from "lucide-react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Badge, EmptyState, Spinner } from "@/components/ui/controls";
import { errorMessage } from "@/lib/ipc";
import { useTabAction } from "../tabAction";
import { certbot, certificateState, expiryLine, renewDescription, useCertificates } from "./certificates";
import "../tabs.css";

export function CertsTab({ sessionId }: { sessionId: string }) {
  const certs = useCertificates(sessionId);
  const { busy, run } = useTabAction(sessionId);
  if (certs.isPending) return <div className="k-svc-center"><Spinner size={20} /></div>;
  if (certs.isError) return <EmptyState title="Certbot unavailable" description={errorMessage(certs.error)} />;
  const list = certs.data;
  const renew = (name: string | null) =>
    run(async (sudo) => {
      const out = await certbot.renew(sessionId, name, sudo);
      toast.success(name === null ? "Renew finished" : `Renewed ${name}`, { description: renewDescription(out) });
      void certs.refetch();
    });
  return (
    <div className="k-svc" data-testid="certs-tab">
      <div className="k-svc-header">
        <span className="k-svc-count">{list.length} certificates</span>
        <div className="k-svc-actions">
          <Button variant="ghost" size="sm" disabled={busy} onClick={() => void renew(null)}>
            <RotateCcw size={14} /> Renew all
          </Button>
          <Button variant="ghost" size="icon-sm" aria-label="Refresh" onClick={() => void certs.refetch()}>
            <RefreshCw size={14} />
          </Button>
        </div>
      </div>
      {list.length === 0 ? (
        <EmptyState title="No certificates" description="Issue one with certbot, or install the Certbot recipe first." />
      ) : (
        <ul className="k-svc-list">
          {list.map((c) => {
            const state = certificateState(c);
            return (
              <li key={c.name} className="k-svc-row" data-testid="cert-row" data-cert={c.name}>
                <div className="k-svc-row-main">
                  <div className="k-svc-row-title">
                    <span className="k-svc-name">{c.name}</span>
                    <Badge tone={state.tone}>{state.label}</Badge>
                  </div>
                  <div className="k-svc-sub">{c.domains.join(", ")}</div>
                  <div className="k-svc-sub k-svc-mono">{expiryLine(c)}</div>
                </div>
                <Button variant="ghost" size="sm" disabled={busy} onClick={() => void renew(c.name)}>Renew</Button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
