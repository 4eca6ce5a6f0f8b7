// The large dialog a container's logs and a unit's journal open in.

import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import type { OpenLog } from "./follow";
import { LogViewer } from "./LogViewer";

export function LogDialog({ log, onClose, testId }: { log: OpenLog | null; onClose: () => void; testId?: string }) {
  if (!log) return null;
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent title={log.title} width="lg" testId={testId} footer={<Button onClick={onClose} data-testid="log-close">Close</Button>}>
        <LogViewer text={log.text} />
      </DialogContent>
    </Dialog>
  );
}
