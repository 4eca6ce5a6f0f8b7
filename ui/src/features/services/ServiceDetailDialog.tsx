// A tile's detail: the management tab of its capability, or the recipe card of a recipe-only tile.

import { Dialog, DialogContent } from "@/components/ui/Dialog";
import type { ServiceDefinition } from "./catalog";
import { CapabilityBody } from "./CapabilityBody";
import { RecipeManage } from "./RecipeManage";

export interface ServiceDetailDialogProps {
  sessionId: string;
  profileId: string;
  tile: ServiceDefinition;
  onClose: () => void;
}

export function ServiceDetailDialog({ sessionId, profileId, tile, onClose }: ServiceDetailDialogProps) {
  const Icon = tile.icon;
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent title={tile.name} description={tile.summary} width="lg" className="k-service-detail" testId="service-detail">
        <div className="k-service-detail-kind">
          <Icon size={16} className="k-service-detail-icon" />
          <span>{tile.system ? "System tool" : "Managed service"}</span>
        </div>
        <div className="k-service-detail-body">
          {tile.capability === "recipe" ? (
            <RecipeManage sessionId={sessionId} tile={tile} />
          ) : (
            <CapabilityBody sessionId={sessionId} profileId={profileId} capability={tile.capability} />
          )}
        </div>
      </DialogContent>
    </Dialog>
  );
}
