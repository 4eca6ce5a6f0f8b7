// Small shared controls built on the accessible primitives and theme tokens.

import {
  ContextMenu as CM,
  DropdownMenu as DM,
  Popover as PO,
  RadioGroup,
  Select as SE,
  Slider as SL,
  Switch as SW,
  Tooltip as TT,
} from "radix-ui";
import { Check, ChevronDown, Loader2 } from "lucide-react";
import { forwardRef, type InputHTMLAttributes, type ReactNode, type TextareaHTMLAttributes } from "react";
import { cn } from "@/lib/cn";
import type { Tone } from "./tone";

export type { Tone };

export function Spinner({ size = 14, className }: { size?: number; className?: string }) {
  return <Loader2 size={size} className={cn("k-spin", className)} aria-hidden />;
}


export function Badge({ tone = "neutral", children, className }: { tone?: Tone; children: ReactNode; className?: string }) {
  return <span className={cn("k-badge", `k-tone-${tone}`, className)}>{children}</span>;
}

export function ProgressBar({ percent, className }: { percent: number; className?: string }) {
  const p = Math.min(100, Math.max(0, Number.isFinite(percent) ? percent : 0));
  return (
    <div className={cn("k-progress", className)} role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(p)}>
      <div className="k-progress-fill" style={{ width: `${p}%` }} />
    </div>
  );
}

export function EmptyState({ icon, title, description, action }: { icon?: ReactNode; title: ReactNode; description?: ReactNode; action?: ReactNode }) {
  return (
    <div className="k-empty">
      {icon ? <div className="k-empty-icon">{icon}</div> : null}
      <div className="k-empty-title">{title}</div>
      {description ? <div className="k-empty-description">{description}</div> : null}
      {action ? <div className="k-empty-action">{action}</div> : null}
    </div>
  );
}

const ROW_WIDTHS = ["88%", "80%", "72%", "64%"];

export function Placeholder({ form = "list", rows = 6 }: { form?: "list" | "tiles"; rows?: number }) {
  if (form === "tiles") {
    return (
      <div className="k-placeholder-tiles" aria-busy="true" aria-label="Loading">
        {Array.from({ length: 6 }, (_, i) => (
          <div key={i} className="k-skeleton k-skeleton-tile" />
        ))}
      </div>
    );
  }
  return (
    <div className="k-placeholder-list" aria-busy="true" aria-label="Loading">
      {Array.from({ length: rows }, (_, i) => (
        <div key={i} className="k-skeleton k-skeleton-row" style={{ width: ROW_WIDTHS[i % ROW_WIDTHS.length] }} />
      ))}
    </div>
  );
}

type InputProps = InputHTMLAttributes<HTMLInputElement> & { invalid?: boolean };

export const Input = forwardRef<HTMLInputElement, InputProps>(function Input({ className, invalid, ...rest }, ref) {
  return (
    <input
      ref={ref}
      autoCapitalize="off"
      autoCorrect="off"
      spellCheck={false}
      aria-invalid={invalid || undefined}
      className={cn("k-input", invalid && "k-invalid", className)}
      {...rest}
    />
  );
});

export const Textarea = forwardRef<HTMLTextAreaElement, TextareaHTMLAttributes<HTMLTextAreaElement> & { invalid?: boolean }>(
  function Textarea({ className, invalid, ...rest }, ref) {
    return (
      <textarea
        ref={ref}
        autoCapitalize="off"
        autoCorrect="off"
        spellCheck={false}
        aria-invalid={invalid || undefined}
        className={cn("k-textarea", invalid && "k-invalid", className)}
        {...rest}
      />
    );
  },
);

export function Label({ htmlFor, children, className }: { htmlFor?: string; children: ReactNode; className?: string }) {
  return (
    <label htmlFor={htmlFor} className={cn("k-label", className)}>
      {children}
    </label>
  );
}

export function Field({ label, htmlFor, hint, error, children }: { label: ReactNode; htmlFor?: string; hint?: ReactNode; error?: ReactNode; children: ReactNode }) {
  return (
    <div className="k-field">
      <Label htmlFor={htmlFor}>{label}</Label>
      {children}
      {error ? (
        <div className="k-field-error" role="alert">
          {error}
        </div>
      ) : hint ? (
        <div className="k-field-hint">{hint}</div>
      ) : null}
    </div>
  );
}

export function Switch({ checked, onCheckedChange, label, testId, disabled }: { checked: boolean; onCheckedChange: (v: boolean) => void; label: string; testId?: string; disabled?: boolean }) {
  return (
    <SW.Root className="k-switch" checked={checked} onCheckedChange={onCheckedChange} aria-label={label} data-testid={testId} disabled={disabled}>
      <SW.Thumb className="k-switch-thumb" />
    </SW.Root>
  );
}

export function Slider({ value, min, max, step = 1, onChange, testId, label = "Value" }: { value: number; min: number; max: number; step?: number; onChange: (v: number) => void; testId?: string; label?: string }) {
  return (
    <SL.Root className="k-slider" value={[value]} min={min} max={max} step={step} onValueChange={(v) => onChange(v[0])} data-testid={testId}>
      <SL.Track className="k-slider-track">
        <SL.Range className="k-slider-range" />
      </SL.Track>
      <SL.Thumb className="k-slider-thumb" aria-label={label} />
    </SL.Root>
  );
}

export interface Segment<T extends string | number> {
  value: T;
  label: ReactNode;
}

export function SegmentedControl<T extends string | number>({ value, segments, onChange, label, testId }: { value: T; segments: Segment<T>[]; onChange: (v: T) => void; label: string; testId?: string }) {
  return (
    <RadioGroup.Root
      className="k-segmented"
      value={String(value)}
      aria-label={label}
      data-testid={testId}
      onValueChange={(v) => {
        const seg = segments.find((s) => String(s.value) === v);
        if (seg) onChange(seg.value);
      }}
    >
      {segments.map((s) => (
        <RadioGroup.Item key={String(s.value)} value={String(s.value)} className="k-segment">
          {s.label}
        </RadioGroup.Item>
      ))}
    </RadioGroup.Root>
  );
}

export function Tooltip({ content, side = "bottom", children }: { content: ReactNode; side?: "top" | "bottom" | "left" | "right"; children: ReactNode }) {
  return (
    <TT.Root>
      {/* data-k-tip: the hover guard (lib/hoverGuard) takes the tooltip down when its trigger goes. */}
      <TT.Trigger asChild data-k-tip="">
        {children}
      </TT.Trigger>
      <TT.Portal>
        <TT.Content side={side} sideOffset={6} className="k-tooltip">
          {content}
        </TT.Content>
      </TT.Portal>
    </TT.Root>
  );
}

export const TooltipProvider = TT.Provider;

export function Select({ value, onValueChange, options, placeholder = "Select…", label }: { value: string | undefined; onValueChange: (v: string) => void; options: { value: string; label: ReactNode }[]; placeholder?: string; label?: string }) {
  return (
    <SE.Root value={value} onValueChange={onValueChange}>
      <SE.Trigger className="k-select-trigger" aria-label={label}>
        <SE.Value placeholder={placeholder} />
        <SE.Icon>
          <ChevronDown size={14} />
        </SE.Icon>
      </SE.Trigger>
      <SE.Portal>
        <SE.Content className="k-select-content" position="popper" sideOffset={4}>
          <SE.Viewport>
            {options.map((o) => (
              <SE.Item key={o.value} value={o.value} className="k-select-item">
                <SE.ItemText>{o.label}</SE.ItemText>
                <SE.ItemIndicator className="k-select-check">
                  <Check size={12} />
                </SE.ItemIndicator>
              </SE.Item>
            ))}
          </SE.Viewport>
        </SE.Content>
      </SE.Portal>
    </SE.Root>
  );
}

export const Dropdown = DM.Root;
export const DropdownTrigger = DM.Trigger;
export function DropdownContent({ children, align = "end" }: { children: ReactNode; align?: "start" | "center" | "end" }) {
  return (
    <DM.Portal>
      <DM.Content align={align} sideOffset={6} className="k-menu">
        {children}
      </DM.Content>
    </DM.Portal>
  );
}
export function DropdownItem({ children, onSelect, destructive, disabled }: { children: ReactNode; onSelect?: () => void; destructive?: boolean; disabled?: boolean }) {
  return (
    <DM.Item className={cn("k-menu-item", destructive && "k-destructive")} onSelect={onSelect} disabled={disabled}>
      {children}
    </DM.Item>
  );
}
export const DropdownSeparator = () => <DM.Separator className="k-menu-separator" />;
export const DropdownLabel = ({ children }: { children: ReactNode }) => <DM.Label className="k-menu-label">{children}</DM.Label>;

export const ContextMenu = CM.Root;
export const ContextMenuTrigger = CM.Trigger;
export function ContextMenuContent({ children }: { children: ReactNode }) {
  return (
    <CM.Portal>
      <CM.Content className="k-menu">{children}</CM.Content>
    </CM.Portal>
  );
}
export function ContextMenuItem({ children, onSelect, destructive, disabled }: { children: ReactNode; onSelect?: () => void; destructive?: boolean; disabled?: boolean }) {
  return (
    <CM.Item className={cn("k-menu-item", destructive && "k-destructive")} onSelect={onSelect} disabled={disabled}>
      {children}
    </CM.Item>
  );
}
export const ContextMenuSeparator = () => <CM.Separator className="k-menu-separator" />;

export const Popover = PO.Root;
export const PopoverTrigger = PO.Trigger;
/**
 * `focusSelf`: the popover takes the focus itself when it opens, not its first control (a list's first
 * row, whose tooltip would open with it, and which a scroll takes out of the drawn rows).
 */
export function PopoverContent({ children, className, focusSelf }: { children: ReactNode; className?: string; focusSelf?: boolean }) {
  const focusContent = (e: Event) => {
    e.preventDefault();
    (e.currentTarget as HTMLElement | null)?.focus({ preventScroll: true });
  };
  return (
    <PO.Portal>
      <PO.Content align="end" sideOffset={6} className={cn("k-popover", className)} onOpenAutoFocus={focusSelf ? focusContent : undefined}>
        {children}
      </PO.Content>
    </PO.Portal>
  );
}

export function toneForUsage(percent: number): Tone {
  if (percent >= 90) return "danger";
  if (percent >= 70) return "warning";
  return "accent";
}

export function MeterBar({ value, max, tone }: { value: number; max: number; tone?: Tone }) {
  const m = max < 1 ? 1 : max;
  const pct = Math.min(100, Math.max(0, (value / m) * 100));
  return (
    <div className="k-meter">
      <div className={cn("k-meter-fill", `k-tone-${tone ?? toneForUsage(pct)}`)} style={{ width: `${pct}%` }} />
    </div>
  );
}
