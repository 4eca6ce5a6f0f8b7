// Removing a tile: hide it from the grid, or (not for system tools) uninstall its package.

import { EyeOff, Trash2 } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import type { ServiceDefinition } from "./catalog";

export interface RemoveDialogProps {
  tile: ServiceDefinition;
  onHide: () => void;
  onUninstall: () => void;
  onClose: () => void;
}

export function RemoveDialog({ tile, onHide, onUninstall, onClose }: RemoveDialogProps) {
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent
        title={`Remove ${tile.name}`}
        description={tile.system ? "System tools can only be hidden from the main grid." : "Hide it from the grid, or uninstall the package from the server."}
        width="sm"
        testId="remove-service"
        footer={
          <>
            <Button variant="ghost" onClick={onClose}>
              Cancel
            </Button>
            <Button data-testid="remove-hide" onClick={onHide}>
              <EyeOff size={14} /> Hide from grid
            </Button>
            {!tile.system ? (
              <Button variant="danger" data-testid="remove-uninstall" onClick={onUninstall}>
                <Trash2 size={14} /> Uninstall
              </Button>
            ) : null}
          </>
        }
      >
        <p className="k-remove-text">Hiding keeps the service on the server. Uninstall runs the recipe remove steps and also removes the tile from the grid.</p>
      </DialogContent>
    </Dialog>
  );
}
