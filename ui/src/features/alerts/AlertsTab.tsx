// The settings dialog's Alerts tab: the notification permission and one row per rule.

import { Trash2 } from "lucide-react";
import { useEffect, useState } from "react";
import { Button } from "@/components/ui/Button";
import { SegmentedControl, Select, Slider, Switch } from "@/components/ui/controls";
import type { AlertMetric } from "./persisted";
import { ensureNotifyPermission, notifyPermission, type NotifyPermission } from "./notify";
import { COOLDOWN_PRESETS, FOR_PRESETS, metricLabel, nearestPreset } from "./rules";
import { addDefaultRule, removeRule, updateRule, useAlertsStore } from "./store";

const PERMISSION_LINES: Record<NotifyPermission, string> = {
  granted: "Allowed — alerts will appear in Notification Center.",
  denied: "Blocked by the system. Allow notifications for Kavrin in OS settings.",
  default: "Not granted yet. Alerts stay as toasts until you allow them.",
};

function PermissionRow() {
  const [permission, setPermission] = useState<NotifyPermission>("default");
  const [asking, setAsking] = useState(false);
  useEffect(() => {
    let live = true;
    void notifyPermission().then((p) => live && setPermission(p));
    return () => {
      live = false;
    };
  }, []);
  return (
    <div className="k-setting-row" data-testid="alerts-permission">
      <div className="k-setting-text">
        <div className="k-setting-title">Desktop notifications</div>
        <div className="k-setting-line">{PERMISSION_LINES[permission]}</div>
      </div>
      <div className="k-setting-control">
        {permission === "default" ? (
          <Button
            size="sm"
            disabled={asking}
            data-testid="alerts-allow"
            onClick={async () => {
              setAsking(true);
              try {
                setPermission((await ensureNotifyPermission()) ? "granted" : "denied");
              } finally {
                setAsking(false);
              }
            }}
          >
            Allow
          </Button>
        ) : null}
      </div>
    </div>
  );
}

const METRICS: AlertMetric[] = ["cpu", "memory", "disk"];

export function AlertsTab() {
  const rules = useAlertsStore((s) => s.rules);
  return (
    <div className="k-settings-section" data-testid="settings-alerts">
      <p className="k-muted">A toast in the app, and a system notification even when Kavrin is in the background.</p>
      <PermissionRow />
      {rules.map((r) => (
        <div key={r.id} className="k-alert-rule" data-testid={`alert-rule-${r.id}`}>
          <div className="k-alert-rule-head">
            <Switch checked={r.enabled} onCheckedChange={(v) => updateRule(r.id, { enabled: v })} label="Rule on" />
            <Select
              value={r.metric}
              label="Metric"
              onValueChange={(v) => updateRule(r.id, { metric: v as AlertMetric })}
              options={METRICS.map((m) => ({ value: m, label: metricLabel(m) }))}
            />
            <Button variant="ghost" size="icon-sm" aria-label="Remove rule" onClick={() => removeRule(r.id)}>
              <Trash2 size={14} />
            </Button>
          </div>
          <div className="k-alert-rule-line">
            <span>Threshold</span>
            <Slider value={r.threshold} min={50} max={100} step={1} label="Threshold" onChange={(v) => updateRule(r.id, { threshold: v })} />
            <span className="k-mono">{r.threshold}%</span>
          </div>
          <div className="k-alert-rule-line">
            <span>For</span>
            <SegmentedControl
              label="For"
              value={nearestPreset(r.forSeconds, FOR_PRESETS)}
              segments={FOR_PRESETS.map((p) => ({ value: p.seconds, label: p.label }))}
              onChange={(v) => updateRule(r.id, { forSeconds: v })}
            />
            <span>Cooldown</span>
            <SegmentedControl
              label="Cooldown"
              value={nearestPreset(r.cooldownSeconds, COOLDOWN_PRESETS)}
              segments={COOLDOWN_PRESETS.map((p) => ({ value: p.seconds, label: p.label }))}
              onChange={(v) => updateRule(r.id, { cooldownSeconds: v })}
            />
          </div>
        </div>
      ))}
      <Button size="sm" onClick={() => addDefaultRule()} data-testid="alerts-add-rule">
        Add rule
      </Button>
    </div>
  );
}
