// Records this device and the cloud both changed, with the user's three ways to settle each.

import { X } from "lucide-react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { errorText } from "@/lib/api";
import { useInventoryStore } from "@/stores/inventory";
import { dismissConflict, keepCloud, keepMine } from "./engine";
import "./sync.css";

export const conflictsTitle = (n: number) => `${n} sync conflict${n === 1 ? "" : "s"}`;

export function SyncConflictsBanner() {
  const conflicts = useInventoryStore((s) => s.conflicts);
  if (!conflicts.length) return null;
  return (
    <div className="k-conflicts-banner" role="status" data-testid="conflicts-banner">
      <div className="k-conflicts-text">
        <div className="k-conflicts-title">{conflictsTitle(conflicts.length)}</div>
        <div>This device and the cloud both changed the same record. Local edits are kept until you choose.</div>
        <div className="k-conflicts-list">
          {conflicts.map((c) => (
            <div className="k-conflict-row" key={`${c.resource}:${c.id}`} data-testid="conflict-row">
              <span className="k-conflict-name" title={`${c.resource}: ${c.label}`}>
                {c.resource}: {c.label}
              </span>
              <Button size="sm" onClick={() => void keepMine(c.id).catch((e) => toast.error(errorText(e)))}>
                Keep mine
              </Button>
              <Button size="sm" onClick={() => keepCloud(c.id)}>
                Keep cloud
              </Button>
              <Button size="sm" variant="link" onClick={() => dismissConflict(c.id)}>
                Later
              </Button>
            </div>
          ))}
        </div>
      </div>
      <Button
        variant="ghost"
        size="icon-sm"
        aria-label="Dismiss all conflicts"
        onClick={() => {
          for (const c of useInventoryStore.getState().conflicts) dismissConflict(c.id);
        }}
      >
        <X size={14} />
      </Button>
    </div>
  );
}
