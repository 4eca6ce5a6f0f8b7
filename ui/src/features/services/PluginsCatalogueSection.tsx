// The Extensions block of the Settings dialog: signed recipe packages from the cloud catalogue,
// synced on demand, and the packages stored on this computer with their removal.

import { useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { RefreshCw, Trash2 } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Tooltip } from "@/components/ui/controls";
import { errorMessage } from "@/lib/ipc";
import { fetchCatalogue, syncCatalogue } from "@/lib/catalogue";
import { useAuthStore } from "@/features/account/persisted";
import { installedKey, listInstalledPackages, remoteKey, removeInstalledPackage, syncToast } from "./extensions";
import { catalogueKey } from "./queries";
import "./services.css";

export function PluginsCatalogueSection() {
  const signedIn = useAuthStore((s) => !!s.tokens);
  const queryClient = useQueryClient();
  const [busy, setBusy] = useState(false);
  const installed = useQuery({ queryKey: installedKey, queryFn: listInstalledPackages });
  const remote = useQuery({ queryKey: remoteKey, queryFn: fetchCatalogue, enabled: signedIn });

  const sync = async () => {
    setBusy(true);
    try {
      const { installed: done, failures } = await syncCatalogue();
      await queryClient.invalidateQueries({ queryKey: ["catalogue"] });
      await queryClient.invalidateQueries({ queryKey: catalogueKey });
      const t = syncToast(done.length, failures);
      if (t.kind === "info") toast(t.text);
      else toast[t.kind](t.text);
      void installed.refetch();
      if (signedIn) void remote.refetch();
    } catch (e) {
      toast.error(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  const remove = async (recipeId: string) => {
    try {
      await removeInstalledPackage(recipeId);
      toast(`Removed ${recipeId}`);
      void installed.refetch();
      void queryClient.invalidateQueries({ queryKey: catalogueKey });
    } catch (e) {
      toast.error(errorMessage(e));
    }
  };

  const list = installed.data ?? [];
  return (
    <div className="k-extensions" data-testid="settings-extensions">
      <div className="k-extensions-row">
        <div className="k-extensions-text">
          <div className="k-extensions-title">Recipe extensions</div>
          <div className="k-muted k-small">{signedIn ? "Install signed recipes from Kavrin Cloud." : "Sign in to browse and install recipe extensions."}</div>
        </div>
        <Button size="sm" variant="secondary" disabled={!signedIn || busy} data-testid="extensions-sync" onClick={() => void sync()}>
          <RefreshCw size={14} className={busy ? "k-spin" : undefined} /> Sync
        </Button>
      </div>
      {signedIn && remote.data && (remote.data.recipes ?? []).length === 0 && list.length === 0 ? (
        <p className="k-muted k-small" data-testid="extensions-none">
          No signed recipes have been published yet.
        </p>
      ) : null}
      {list.length > 0 ? (
        <ul className="k-extensions-list" data-testid="extensions-installed">
          {list.map((p) => (
            <li key={p.recipeId} className="k-extensions-row" data-testid="extension" data-recipe-id={p.recipeId}>
              <div className="k-extensions-text">
                <div className="k-extensions-name">{p.recipeId}</div>
                <div className="k-muted k-small">{p.hasPanel ? "YAML + panel" : "YAML only"}</div>
              </div>
              <Tooltip content="Remove local install">
                <Button variant="ghost" size="icon-sm" aria-label="Remove local install" data-testid="extension-remove" onClick={() => void remove(p.recipeId)}>
                  <Trash2 size={14} />
                </Button>
              </Tooltip>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
