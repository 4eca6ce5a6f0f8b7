// "Add to main grid": every tile not pinned yet, built-in ones first, then the other recipes.

import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Badge, EmptyState } from "@/components/ui/controls";
import type { RecipeInfo, ServiceProbe } from "@/types/ipc";
import type { ServiceDefinition } from "./catalog";
import { addableTiles, addBadge } from "./model";

export interface AddServiceDialogProps {
  pinned: readonly string[];
  recipes: readonly RecipeInfo[] | undefined;
  probes: ReadonlyMap<string, ServiceProbe>;
  onPick: (tile: ServiceDefinition) => void;
  onClose: () => void;
}

export function AddServiceDialog({ pinned, recipes, probes, onPick, onClose }: AddServiceDialogProps) {
  const entries = addableTiles(pinned, recipes);
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent
        title="Add to main grid"
        description="Pick a service. External YAML recipes from the app recipes folder appear here too."
        width="md"
        testId="add-service"
      >
        {entries.length === 0 ? (
          <EmptyState title="All services are pinned" description="Remove one to free a slot." />
        ) : (
          <div className="k-add-grid">
            {entries.map((t) => {
              const Icon = t.icon;
              const badge = addBadge(t, probes);
              return (
                <button key={t.id} type="button" className="k-add-entry" data-testid="add-entry" data-tile-id={t.id} onClick={() => onPick(t)}>
                  <Icon size={16} className="k-add-entry-icon" />
                  <span className="k-add-entry-text">
                    <span className="k-add-entry-name">{t.name}</span>
                    <span className="k-add-entry-summary">{t.summary}</span>
                  </span>
                  <Badge tone={badge.tone}>{badge.text}</Badge>
                </button>
              );
            })}
          </div>
        )}
      </DialogContent>
    </Dialog>
  );
}
