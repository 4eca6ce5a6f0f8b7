// The editor of a target's commands: one row a command, when it runs and whether only once.

import { Plus, Trash2 } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Input, SegmentedControl, Tooltip } from "@/components/ui/controls";
import { cn } from "@/lib/cn";
import { emptyHook, type DeployHook } from "./model";

const PHASES = [
  { value: "pre" as const, label: "pre" },
  { value: "post" as const, label: "post" },
];

export function CommandList({ value, onChange }: { value: DeployHook[]; onChange: (value: DeployHook[]) => void }) {
  const rows = value.length ? value : [emptyHook()];
  const update = (i: number, patch: Partial<DeployHook>) => onChange(rows.map((h, j) => (j === i ? { ...h, ...patch } : h)));
  const remove = (i: number) => {
    const next = rows.filter((_, j) => j !== i);
    onChange(next.length ? next : [emptyHook()]);
  };
  const onlyEmpty = rows.length === 1 && !rows[0].command.trim();
  return (
    <div className="k-command-list" data-testid="command-list">
      <div className="k-command-head k-small k-muted">
        <span />
        <span>Command</span>
        <span>When</span>
        <span>Once</span>
        <span />
      </div>
      {rows.map((h, i) => (
        <div key={i} className="k-command-row" data-testid={`command-row-${i + 1}`}>
          <span className="k-small k-muted">{i + 1}</span>
          <Input
            value={h.command}
            aria-label={`Command ${i + 1}`}
            placeholder={i === 0 ? "python3 -m venv .venv" : "Another command"}
            onChange={(e) => update(i, { command: e.target.value })}
          />
          <SegmentedControl value={h.phase} segments={PHASES} label="When to run" onChange={(phase) => update(i, { phase })} />
          <Tooltip content="Run only on the first successful deploy">
            <button type="button" className={cn("k-toggle", h.once && "k-toggle-on")} aria-pressed={h.once} aria-label={`Once ${i + 1}`} onClick={() => update(i, { once: !h.once })}>
              Once
            </button>
          </Tooltip>
          <Button size="icon-sm" variant="ghost" aria-label={`Remove command ${i + 1}`} disabled={onlyEmpty} onClick={() => remove(i)}>
            <Trash2 size={13} />
          </Button>
        </div>
      ))}
      <Button size="sm" variant="ghost" onClick={() => onChange([...rows, emptyHook()])} data-testid="command-add">
        <Plus size={13} /> Add command
      </Button>
    </div>
  );
}
