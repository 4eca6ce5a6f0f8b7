// What a dialog or panel of a feature that is not in this build shows, so the
// window never pretends a feature works.

import type { ReactNode } from "react";
import { Construction } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { EmptyState } from "@/components/ui/controls";

export function NotAvailablePanel({ title, detail }: { title: string; detail?: ReactNode }) {
  return (
    <div className="k-panel-missing" data-testid="panel-not-available">
      <EmptyState
        icon={<Construction size={22} />}
        title={`${title} is not available in this build yet.`}
        description={detail}
      />
    </div>
  );
}

export function NotAvailableDialog({ open, onOpenChange, title, testId }: { open: boolean; onOpenChange: (open: boolean) => void; title: string; testId?: string }) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        title={title}
        width="sm"
        testId={testId}
        footer={
          <Button variant="primary" onClick={() => onOpenChange(false)} data-autofocus>
            OK
          </Button>
        }
      >
        <p>{title} is not available in this build yet.</p>
      </DialogContent>
    </Dialog>
  );
}
