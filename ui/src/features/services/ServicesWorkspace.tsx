// A server session's Services view: the pinned tiles coloured by one batched probe, adding and
// removing tiles, each tile's detail dialog, and the session's Activity list.

import { useCallback, useMemo, useState } from "react";
import { toast } from "sonner";
import { Plus, RefreshCw } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { EmptyState } from "@/components/ui/controls";
import { errorMessage } from "@/lib/ipc";
import { useHydrated } from "@/stores/persist";
import type { ServiceProbe } from "@/types/ipc";
import { startServiceRun } from "./actions";
import { AddServiceDialog } from "./AddServiceDialog";
import { serviceById, definitionFromRecipe, type ServiceDefinition } from "./catalog";
import { addNeedsInstall, pinnedTiles } from "./model";
import { useServicePinsStore } from "./persisted";
import { pin, unpin, usePinnedServices } from "./pins";
import { ensureProbes, probeRecipe, probesById, tileState, useProbes, useRecipeCatalogue } from "./queries";
import { RemoveDialog } from "./RemoveDialog";
import { ServiceDetailDialog } from "./ServiceDetailDialog";
import { ServiceRuns } from "./ServiceRuns";
import { ServiceTile } from "./ServiceTile";
import "./services.css";

export interface ServicesWorkspaceProps {
  sessionId: string;
  profileId: string;
  label: string;
}

export function ServicesWorkspace({ sessionId, profileId, label }: ServicesWorkspaceProps) {
  const hydrated = useHydrated(useServicePinsStore);
  const pinned = usePinnedServices(profileId);
  const probes = useProbes(sessionId);
  const catalogue = useRecipeCatalogue();
  const [detailId, setDetailId] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [removeId, setRemoveId] = useState<string | null>(null);
  const [busyId, setBusyId] = useState<string | null>(null);

  const tiles = useMemo(() => pinnedTiles(pinned, catalogue.data), [pinned, catalogue.data]);
  const probeMap = useMemo(() => probesById(probes.data), [probes.data]);
  const findTile = (id: string | null): ServiceDefinition | undefined => {
    if (id === null) return undefined;
    const recipe = catalogue.data?.find((r) => r.id === id);
    return serviceById(id) ?? (recipe ? definitionFromRecipe(recipe) : undefined);
  };

  const onOpen = useCallback((t: ServiceDefinition) => setDetailId(t.id), []);
  const onRemove = useCallback((t: ServiceDefinition) => setRemoveId(t.id), []);

  const add = async (tile: ServiceDefinition) => {
    setBusyId(tile.id);
    try {
      let known: ServiceProbe[];
      try {
        // The first probe answer decides: installing what is already there would run its steps again.
        known = await ensureProbes(sessionId);
        // A recipe stored after that probe (a synced extension, a new file) is probed on its own.
        if (tile.recipeId !== null && !known.some((p) => p.recipeId === tile.recipeId)) known = [...known, await probeRecipe(sessionId, tile.recipeId)];
      } catch (e) {
        toast.error(errorMessage(e));
        return;
      }
      if (addNeedsInstall(tile, known) && tile.recipeId !== null) {
        const run = await startServiceRun(sessionId, tile.recipeId, "install", tile.name);
        if (!run) return;
      }
      pin(profileId, tile.id);
    } finally {
      setBusyId(null);
    }
  };

  const uninstall = async (tile: ServiceDefinition) => {
    if (tile.recipeId === null || tile.system) {
      unpin(profileId, tile.id);
      return;
    }
    setBusyId(tile.id);
    try {
      const run = await startServiceRun(sessionId, tile.recipeId, "uninstall", tile.name);
      if (run) unpin(profileId, tile.id);
    } finally {
      setBusyId(null);
    }
  };

  const detail = findTile(detailId);
  const removing = findTile(removeId);
  return (
    <div className="k-services" data-testid="services">
      <header className="k-services-head">
        <div className="k-services-title">
          <h2>Services</h2>
          <div className="k-services-label" data-testid="services-label">
            {label}
          </div>
        </div>
        <Button size="icon-sm" variant="ghost" aria-label="Refresh" data-testid="services-refresh" onClick={() => void probes.refetch()}>
          <RefreshCw size={14} className={probes.isFetching ? "k-spin" : undefined} />
        </Button>
        <Button size="sm" variant="primary" data-testid="services-add" onClick={() => setAdding(true)}>
          <Plus size={14} /> Add
        </Button>
      </header>
      <div className="k-services-body">
        {!hydrated ? (
          <div className="k-service-grid" aria-busy="true" aria-label="Loading">
            {Array.from({ length: 8 }, (_, i) => (
              <div key={i} className="k-skeleton k-service-tile-skeleton" />
            ))}
          </div>
        ) : tiles.length === 0 ? (
          <EmptyState
            title="No services on the grid"
            description="Add Docker, Nginx, databases and system tools you use often."
            action={
              <Button variant="primary" onClick={() => setAdding(true)}>
                Add service
              </Button>
            }
          />
        ) : (
          <div className="k-service-grid" data-testid="service-grid">
            {tiles.map((t) => (
              <ServiceTile key={t.id} tile={t} state={tileState(t, probeMap)} busy={busyId === t.id} onOpen={onOpen} onRemove={onRemove} />
            ))}
            <button type="button" className="k-service-tile-add" data-testid="tile-add" onClick={() => setAdding(true)}>
              <Plus size={16} /> Add service
            </button>
          </div>
        )}
        <ServiceRuns sessionId={sessionId} />
      </div>
      {detail ? <ServiceDetailDialog sessionId={sessionId} profileId={profileId} tile={detail} onClose={() => setDetailId(null)} /> : null}
      {adding ? (
        <AddServiceDialog
          pinned={pinned}
          recipes={catalogue.data}
          probes={probeMap}
          onPick={(t) => {
            setAdding(false);
            void add(t);
          }}
          onClose={() => setAdding(false)}
        />
      ) : null}
      {removing ? (
        <RemoveDialog
          tile={removing}
          onHide={() => {
            setRemoveId(null);
            unpin(profileId, removing.id);
          }}
          onUninstall={() => {
            setRemoveId(null);
            void uninstall(removing);
          }}
          onClose={() => setRemoveId(null)}
        />
      ) : null}
    </div>
  );
}
