// The editor of the systemd units a record restarts after a successful run: existing units with
// suggestions from the server, or a new service created from the record.

import { useQuery } from "@tanstack/react-query";
import { Trash2 } from "lucide-react";
import { useRef, useState } from "react";
import { Button } from "@/components/ui/Button";
import { Input, SegmentedControl, Switch } from "@/components/ui/controls";
import { ensureSudoPasswordForSession } from "@/features/services/sudoPassword";
import { addBinding, unitSuggestions } from "./bindings";
import { MAX_UNIT_BINDINGS, normalizeUnitName, type BindingScope, type SystemdBinding } from "./model";
import { deployCalls } from "./service";
import { SystemdServiceDialog } from "./SystemdServiceDialog";
import "./deploy.css";

export interface UnitCreateContext {
  targetName: string;
  localPath: string;
  remotePath: string;
  useReleases: boolean;
  username: string;
}

export interface UnitBindingsProps {
  value: SystemdBinding[];
  onChange: (value: SystemdBinding[]) => void;
  sessionId?: string | null;
  create?: UnitCreateContext | null;
  hint?: string;
}

const SCOPES = [
  { value: "system" as const, label: "system" },
  { value: "user" as const, label: "user" },
];

export function UnitBindings({ value, onChange, sessionId, create, hint = "Restarted after a successful run." }: UnitBindingsProps) {
  const [text, setText] = useState("");
  const [scope, setScope] = useState<BindingScope>("system");
  const [focused, setFocused] = useState(false);
  const [creating, setCreating] = useState(false);
  const blurTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const units = useQuery({
    queryKey: ["deploy-units", sessionId, scope],
    queryFn: async () => deployCalls.listUnits(sessionId!, scope, await ensureSudoPasswordForSession(sessionId!)),
    enabled: !!sessionId,
    staleTime: 30_000,
    retry: false,
  });
  const suggestions = focused ? unitSuggestions(units.data ?? [], value, scope, text) : [];
  const full = value.length >= MAX_UNIT_BINDINGS;

  const add = (unit: string, s: BindingScope = scope) => {
    onChange(addBinding(value, unit, s));
    setText("");
  };
  const update = (i: number, patch: Partial<SystemdBinding>) => onChange(value.map((b, j) => (j === i ? { ...b, ...patch } : b)));

  return (
    <div className="k-unit-bindings" data-testid="unit-bindings">
      <div className="k-unit-head">
        <span className="k-label">systemd</span>
        {sessionId && create ? (
          <Button size="sm" variant="ghost" onClick={() => setCreating(true)} data-testid="unit-create-service">
            Create service
          </Button>
        ) : null}
      </div>
      <div className="k-field-hint">{hint}</div>
      {value.length === 0 ? (
        <div className="k-muted k-small">No units bound yet. Add an existing one or create a new service.</div>
      ) : (
        <ul className="k-unit-list">
          {value.map((b, i) => (
            <li key={`${b.scope}:${b.unit}`} className="k-unit-row" data-testid={`unit-binding-${b.unit}-${b.scope}`}>
              <span className="k-mono k-ellipsis">{b.unit}</span>
              <span className="k-small k-muted">{b.scope}</span>
              <Switch checked={b.restart} onCheckedChange={(v) => update(i, { restart: v })} label="Restart" />
              <Button size="icon-sm" variant="ghost" aria-label={`Remove ${b.unit}`} onClick={() => onChange(value.filter((_, j) => j !== i))}>
                <Trash2 size={13} />
              </Button>
            </li>
          ))}
        </ul>
      )}
      {full ? (
        <div className="k-muted k-small">At most {MAX_UNIT_BINDINGS} units on one record.</div>
      ) : (
        <div className="k-unit-add">
          <div className="k-unit-input">
            <Input
              value={text}
              placeholder="Filter existing units…"
              aria-label="Unit name"
              data-testid="unit-input"
              onChange={(e) => setText(e.target.value)}
              onFocus={() => {
                if (blurTimer.current) clearTimeout(blurTimer.current);
                setFocused(true);
              }}
              onBlur={() => {
                blurTimer.current = setTimeout(() => setFocused(false), 150);
              }}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  add(text);
                }
              }}
            />
            {suggestions.length ? (
              <ul className="k-unit-suggestions" role="listbox">
                {suggestions.map((u) => (
                  <li key={u.name}>
                    <button type="button" role="option" aria-selected={false} className="k-unit-suggestion" onMouseDown={(e) => e.preventDefault()} onClick={() => add(u.name)}>
                      <span className="k-mono">{u.name}</span>
                      <span className="k-small k-muted k-ellipsis">{u.description}</span>
                    </button>
                  </li>
                ))}
              </ul>
            ) : null}
          </div>
          <SegmentedControl value={scope} segments={SCOPES} onChange={setScope} label="Scope" />
          <Button size="sm" disabled={!normalizeUnitName(text)} onClick={() => add(text)} data-testid="unit-add">
            Add
          </Button>
        </div>
      )}
      {creating && sessionId && create ? (
        <SystemdServiceDialog
          sessionId={sessionId}
          {...create}
          open
          onOpenChange={(o) => !o && setCreating(false)}
          onCreated={(unit, s) => add(unit, s)}
        />
      ) : null}
    </div>
  );
}
