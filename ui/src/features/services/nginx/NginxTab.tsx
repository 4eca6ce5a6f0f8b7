// The nginx tab: the server's sites with their state, test and reload, enable, disable and remove,
// and the create and edit dialogs.

import { useState } from "react";
import { Pencil, Plus, RefreshCw, Trash2 } from "lucide-react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Badge, EmptyState, Spinner } from "@/components/ui/controls";
import { errorMessage } from "@/lib/ipc";
import { askConfirm } from "@/stores/prompts";
import { useSessionsStore } from "@/stores/sessions";
import type { NginxSite } from "@/types/ipc";
import { PinButton } from "../PinButton";
import { sortPinnedFirst, toggleListPin, useListPins } from "../pins";
import { useTabAction } from "../tabAction";
import { NginxCreateDialog } from "./NginxCreateDialog";
import { NginxEditDialog } from "./NginxEditDialog";
import { initialSiteForm, type SiteForm } from "./siteForm";
import { nginx, refreshSites, siteFiles, useNginxSites } from "./sites";
import "../tabs.css";

export function NginxTab({ sessionId }: { sessionId: string }) {
  const sites = useNginxSites(sessionId);
  const profileId = useSessionsStore((s) => s.sessions[sessionId]?.snapshot.profileId ?? sessionId);
  const pins = useListPins(profileId, "nginx");
  const { busy, run } = useTabAction(sessionId);
  const [createOpen, setCreateOpen] = useState(false);
  const [editSite, setEditSite] = useState<NginxSite | null>(null);
  // The form outlives the dialog: a cancel or a creation keeps what was typed.
  const [form, setForm] = useState<SiteForm>(initialSiteForm);

  if (sites.isPending) return <div className="k-svc-center"><Spinner size={20} /></div>;
  if (sites.isError) return <EmptyState title="Nginx unavailable" description={errorMessage(sites.error)} />;
  const list = sortPinnedFirst(sites.data, pins, (site) => site.name);
  const refresh = () => refreshSites(sessionId);

  const test = () =>
    run(async (sudo) => {
      const out = await nginx.test(sessionId, sudo);
      toast.success("nginx -t ok", { description: out.trim() });
    });
  const reload = () =>
    run(async (sudo) => {
      await nginx.reload(sessionId, sudo);
      toast.success("Nginx reloaded");
    });
  const setEnabled = (site: NginxSite) =>
    run(async (sudo) => {
      await nginx.setEnabled(sessionId, site.name, !site.enabled, sudo);
      refresh();
    });
  const remove = async (site: NginxSite) => {
    // Removing deletes the site's file and link on the server, which nothing undoes: ask first.
    const files = siteFiles(site);
    const ok = await askConfirm({
      title: `Remove the site ${site.name}?`,
      description: `This deletes ${files.join(" and ")} on the server and reloads nginx.`,
      confirmLabel: "Remove site",
      destructive: true,
    });
    if (!ok) return;
    await run(async (sudo) => {
      await nginx.removeSite(sessionId, site.name, sudo);
      refresh();
    });
  };

  return (
    <div className="k-svc" data-testid="nginx-tab">
      <div className="k-svc-header">
        <span className="k-svc-count" data-testid="nginx-count">{list.length} sites</span>
        <div className="k-svc-actions">
          <Button variant="ghost" size="sm" disabled={busy} onClick={() => void test()}>Test</Button>
          <Button variant="ghost" size="sm" disabled={busy} onClick={() => void reload()}>Reload</Button>
          <Button size="sm" onClick={() => setCreateOpen(true)} data-testid="nginx-new-site">
            <Plus size={14} /> Site
          </Button>
          <Button variant="ghost" size="icon-sm" aria-label="Refresh" onClick={refresh}>
            <RefreshCw size={14} />
          </Button>
        </div>
      </div>
      {list.length === 0 ? (
        <EmptyState title="No sites" description="Create a reverse-proxy or static site." />
      ) : (
        <ul className="k-svc-list" data-testid="nginx-sites">
          {list.map((site) => (
            <li key={site.name} className="k-svc-row" data-testid="nginx-site" data-site={site.name}>
              <div className="k-svc-row-main">
                <div className="k-svc-row-title">
                  <span className="k-svc-name">{site.name}</span>
                  <Badge tone={site.enabled ? "success" : "neutral"}>{site.enabled ? "enabled" : "disabled"}</Badge>
                </div>
                <div className="k-svc-mono k-svc-sub">{site.availablePath}</div>
              </div>
              <div className="k-svc-row-actions">
                <PinButton pinned={pins.includes(site.name)} label={site.name} onClick={() => toggleListPin(profileId, "nginx", site.name)} />
                <Button variant="ghost" size="sm" disabled={busy} onClick={() => setEditSite(site)}>
                  <Pencil size={13} /> Edit
                </Button>
                <Button variant="ghost" size="sm" disabled={busy} onClick={() => void setEnabled(site)}>
                  {site.enabled ? "Disable" : "Enable"}
                </Button>
                {site.name === "default" ? null : (
                  <Button variant="ghost" size="icon-sm" aria-label="Remove" disabled={busy} onClick={() => void remove(site)}>
                    <Trash2 size={14} />
                  </Button>
                )}
              </div>
            </li>
          ))}
        </ul>
      )}
      <NginxCreateDialog
        sessionId={sessionId}
        open={createOpen}
        onOpenChange={setCreateOpen}
        form={form}
        onFormChange={setForm}
        busy={busy}
        run={run}
        onDone={refresh}
      />
      {editSite ? (
        <NginxEditDialog sessionId={sessionId} site={editSite} onClose={() => setEditSite(null)} onSaved={refresh} />
      ) : null}
    </div>
  );
}
