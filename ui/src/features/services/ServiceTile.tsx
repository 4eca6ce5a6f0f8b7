// One tile of the grid: icon with its state dot, name, summary, and a remove button on hover.

import { memo } from "react";
import { X } from "lucide-react";
import { Spinner } from "@/components/ui/controls";
import type { ServiceDefinition } from "./catalog";
import { STATE_DOT, type TileState } from "./queries";

export interface ServiceTileProps {
  tile: ServiceDefinition;
  state: TileState;
  busy: boolean;
  onOpen: (tile: ServiceDefinition) => void;
  onRemove: (tile: ServiceDefinition) => void;
}

export const ServiceTile = memo(function ServiceTile({ tile, state, busy, onOpen, onRemove }: ServiceTileProps) {
  const Icon = tile.icon;
  return (
    <div className="k-service-tile-wrap" data-testid="service-tile" data-tile-id={tile.id} data-state={state}>
      <button type="button" className="k-service-tile" disabled={busy} aria-busy={busy} onClick={() => onOpen(tile)}>
        <span className="k-service-tile-icon">
          {busy ? <Spinner size={18} /> : <Icon size={18} />}
          <span className="k-service-tile-dot" data-testid="tile-dot" style={{ background: STATE_DOT[state] }} />
        </span>
        <span className="k-service-tile-text">
          <span className="k-service-tile-name">{tile.name}</span>
          {tile.capability === "recipe" ? <span className="k-service-tile-only">Install only</span> : null}
          <span className="k-service-tile-summary">{tile.summary}</span>
        </span>
      </button>
      <button type="button" className="k-service-tile-remove" aria-label={`Remove ${tile.name}`} data-testid="tile-remove" onClick={() => onRemove(tile)}>
        <X size={12} />
      </button>
    </div>
  );
});
