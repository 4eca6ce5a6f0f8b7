// The firewall tab: whether ufw is on, its rules (added and deleted here), and the ports of the
// profile's saved remote forwards.

import { useState } from "react";
import { Plus, RefreshCw, Trash2 } from "lucide-react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Badge, EmptyState, Field, Input, Spinner } from "@/components/ui/controls";
import { errorMessage } from "@/lib/ipc";
import { useTabAction } from "../tabAction";
import { deleteRuleChecked, forwardPorts, ufw, useSessionForwards, useUfwStatus } from "./firewall";
import type { UfwRule } from "@/types/ipc";
import "../tabs.css";

export function FirewallTab({ sessionId }: { sessionId: string }) {
  const status = useUfwStatus(sessionId);
  const { busy, run } = useTabAction(sessionId);
  const ports = forwardPorts(useSessionForwards(sessionId));
  // The add-rule form is kept after a rule is added.
  const [action, setAction] = useState<"allow" | "deny">("allow");
  const [port, setPort] = useState("80/tcp");
  const [from, setFrom] = useState("");

  if (status.isPending) return <div className="k-svc-center"><Spinner size={20} /></div>;
  if (status.isError || !status.data)
    return <EmptyState title="UFW unavailable" description={status.isError ? errorMessage(status.error) : "No data"} />;
  const s = status.data;
  const reload = () => void status.refetch();

  const setEnabled = () =>
    run(async (sudo) => {
      await ufw.setEnabled(sessionId, !s.active, sudo);
      reload();
    });
  const allowPorts = () =>
    run(async (sudo) => {
      await ufw.allowPorts(sessionId, ports, sudo);
      toast.success("Forward ports allowed");
      reload();
    });
  const remove = (rule: UfwRule) =>
    run(async (sudo) => {
      if (await deleteRuleChecked(sessionId, rule, sudo)) reload();
      else toast.warning("The rules changed on the server, nothing was deleted", { description: "The list shows the server's rules now." });
    });
  const add = () =>
    run(async (sudo) => {
      await ufw.addRule(sessionId, { action, port: port.trim(), from: from.trim() || null, comment: "kavrin" }, sudo);
      toast.success("Rule added");
      reload();
    });

  return (
    <div className="k-svc" data-testid="firewall-tab">
      <div className="k-svc-header">
        <Badge tone={s.active ? "success" : "neutral"}>{s.active ? "active" : "inactive"}</Badge>
        <span className="k-svc-sub">{s.defaultIncoming}</span>
        <div className="k-svc-actions">
          <Button variant="ghost" size="sm" disabled={busy} onClick={() => void setEnabled()} data-testid="ufw-toggle">
            {s.active ? "Disable" : "Enable"}
          </Button>
          <Button variant="ghost" size="icon-sm" aria-label="Refresh" onClick={reload}>
            <RefreshCw size={14} />
          </Button>
        </div>
      </div>
      {ports.length > 0 ? (
        <div className="k-svc-strip" data-testid="ufw-forward-ports">
          <span>Open ports from saved forwards: {ports.join(", ")}</span>
          <Button size="sm" variant="secondary" disabled={busy} onClick={() => void allowPorts()}>Allow</Button>
        </div>
      ) : null}
      {s.rules.length === 0 ? (
        <EmptyState title="No rules" description="Add an allow/deny rule below." />
      ) : (
        <ul className="k-svc-list" data-testid="ufw-rules">
          {s.rules.map((r) => (
            <li key={`${r.number}-${r.ipv6 ? "v6" : "v4"}`} className="k-svc-row" data-testid="ufw-rule">
              <span className="k-svc-mono">[{r.number}]</span>
              <span className="k-svc-name">{r.to}</span>
              <span>{r.action}</span>
              <span className="k-svc-sub" style={{ flex: 1 }}>{r.from}</span>
              {r.ipv6 ? <Badge>v6</Badge> : null}
              <Button variant="ghost" size="icon-sm" aria-label="Delete rule" disabled={busy} onClick={() => void remove(r)}>
                <Trash2 size={14} />
              </Button>
            </li>
          ))}
        </ul>
      )}
      <div className="k-svc-form-row">
        <div className="k-svc-form-choice">
          <Button size="sm" variant={action === "allow" ? "primary" : "ghost"} onClick={() => setAction("allow")}>Allow</Button>
          <Button size="sm" variant={action === "deny" ? "primary" : "ghost"} onClick={() => setAction("deny")}>Deny</Button>
        </div>
        <Field label="Port / app" htmlFor="ufw-port">
          <Input id="ufw-port" value={port} placeholder="80/tcp or OpenSSH" onChange={(e) => setPort(e.target.value)} />
        </Field>
        <Field label="From (optional)" htmlFor="ufw-from">
          <Input id="ufw-from" value={from} placeholder="203.0.113.10" onChange={(e) => setFrom(e.target.value)} />
        </Field>
        <Button size="sm" variant="primary" disabled={busy || port.trim() === ""} onClick={() => void add()} data-testid="ufw-add">
          <Plus size={14} /> Add rule
        </Button>
      </div>
    </div>
  );
}
