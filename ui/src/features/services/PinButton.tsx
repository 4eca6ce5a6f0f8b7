// The pin at the end of an nginx site's or systemd unit's row: pinned rows are listed first.

import { Pin } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Tooltip } from "@/components/ui/controls";

export function PinButton({ pinned, label, onClick }: { pinned: boolean; label: string; onClick: () => void }) {
  return (
    <Tooltip content={pinned ? "Unpin" : "Keep at the top"}>
      <Button
        variant="ghost"
        size="icon-sm"
        className={pinned ? "k-pin k-pin-on" : "k-pin"}
        aria-label={`${pinned ? "Unpin" : "Pin"} ${label}`}
        aria-pressed={pinned}
        data-testid="pin-button"
        onClick={onClick}
      >
        <Pin size={14} fill={pinned ? "currentColor" : "none"} />
      </Button>
    </Tooltip>
  );
}
