// The run buttons of a container's or a unit's row: "Stop" while it runs, else "Start", and "Restart".

import { Play, RotateCw, Square } from "lucide-react";
import { Button } from "@/components/ui/Button";

export interface RunControlsProps {
  running: boolean;
  disabled: boolean;
  onStart: () => void;
  onStop: () => void;
  onRestart: () => void;
}

export function RunControls({ running, disabled, onStart, onStop, onRestart }: RunControlsProps) {
  return (
    <>
      {running ? (
        <Button variant="ghost" size="icon-sm" aria-label="Stop" title="Stop" disabled={disabled} onClick={onStop}>
          <Square size={14} />
        </Button>
      ) : (
        <Button variant="ghost" size="icon-sm" aria-label="Start" title="Start" disabled={disabled} onClick={onStart}>
          <Play size={14} />
        </Button>
      )}
      <Button variant="ghost" size="icon-sm" aria-label="Restart" title="Restart" disabled={disabled} onClick={onRestart}>
        <RotateCw size={14} />
      </Button>
    </>
  );
}
