import { Dialog as D } from "radix-ui";
import { X } from "lucide-react";
import type { ReactNode } from "react";
import { cn } from "@/lib/cn";

export const Dialog = D.Root;
export const DialogTrigger = D.Trigger;
export const DialogClose = D.Close;

export type DialogWidth = "sm" | "md" | "lg";

export interface DialogContentProps {
  title: ReactNode;
  description?: ReactNode;
  width?: DialogWidth;
  footer?: ReactNode;
  children?: ReactNode;
  className?: string;
  testId?: string;
  onEscapeKeyDown?: (e: KeyboardEvent) => void;
}

const FOCUSABLE = "[data-autofocus], input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [role=tab]";

export function DialogContent({ title, description, width = "md", footer, children, className, testId, onEscapeKeyDown }: DialogContentProps) {
  return (
    <D.Portal>
      <D.Overlay className="k-dialog-overlay" />
      <D.Content
        className={cn("k-dialog", `k-dialog-${width}`, className)}
        data-testid={testId}
        onEscapeKeyDown={onEscapeKeyDown}
        {...(description ? {} : { "aria-describedby": undefined })}
        onOpenAutoFocus={(e) => {
          // Focus the marked element, else the first field or tab; else leave it to the primitive.
          const root = e.currentTarget as HTMLElement | null;
          const marked = root?.querySelector<HTMLElement>("[data-autofocus]");
          const target = marked ?? root?.querySelector<HTMLElement>(FOCUSABLE);
          if (target) {
            e.preventDefault();
            target.focus();
          }
        }}
      >
        <div className="k-dialog-header">
          <div className="k-dialog-heading">
            <D.Title className="k-dialog-title">{title}</D.Title>
            {description ? <D.Description className="k-dialog-description">{description}</D.Description> : null}
          </div>
          <D.Close className="k-btn k-btn-ghost k-btn-icon-sm" aria-label="Close">
            <X size={16} />
          </D.Close>
        </div>
        <div className="k-dialog-body">{children}</div>
        {footer ? <div className="k-dialog-footer">{footer}</div> : null}
      </D.Content>
    </D.Portal>
  );
}
