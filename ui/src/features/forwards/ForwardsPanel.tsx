// The sidebar's forwards panel: open a local, remote or SOCKS tunnel on the active session, see its
// tunnels with their state and connection count, close them, and keep them in the server's profile
// so they open again after every connect.

import { useState } from "react";
import { toast } from "sonner";
import { Network, Plus, Trash2, X } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { EmptyState, Field, Input, Select, Spinner } from "@/components/ui/controls";
import { cn } from "@/lib/cn";
import { errorMessage } from "@/lib/ipc";
import { useSessionsStore, type SessionEntry } from "@/stores/sessions";
import type { ForwardKind, ForwardTunnel } from "@/types/ipc";
import { liveServer, saveServer } from "@/features/inventory/store";
import { INITIAL_FORM, KIND_LABELS, KINDS, readForm, specOf, tunnelRow, withSpec, withoutSpecs, type ForwardForm } from "./model";
import { closeTunnel, liveForwards, openTunnel, useForwardsStore } from "./store";
import "./forwards.css";

const KIND_OPTIONS = KINDS.map((k) => ({ value: k, label: KIND_LABELS[k] }));

function remember(entry: SessionEntry, spec: ReturnType<typeof specOf>): void {
  const profile = liveServer(entry.snapshot.profileId);
  if (!profile) return;
  const next = withSpec(profile.options?.port_forwards, spec);
  if (next) saveServer({ id: profile.id, options: { ...profile.options, port_forwards: next } });
}

function forget(entry: SessionEntry, tunnel: ForwardTunnel): void {
  const profile = liveServer(entry.snapshot.profileId);
  const list = profile?.options?.port_forwards;
  if (!profile || !list) return;
  saveServer({ id: profile.id, options: { ...profile.options, port_forwards: withoutSpecs(list, tunnel) } });
}

type SetField = <K extends keyof ForwardForm>(key: K, value: ForwardForm[K]) => void;

/** The host and port fields of the bind or the target side, side by side. */
function HostPort({ which, form, set }: { which: "bind" | "target"; form: ForwardForm; set: SetField }) {
  const hostKey = which === "bind" ? "bindHost" : "targetHost";
  const portKey = which === "bind" ? "bindPort" : "targetPort";
  const title = which === "bind" ? "Bind" : "Target";
  return (
    <div className="k-forwards-pair">
      {([
        [hostKey, `${title} host`, "host"],
        [portKey, `${title} port`, "port"],
      ] as const).map(([key, label, part]) => (
        <Field key={key} label={label} htmlFor={`forward-${which}-${part}`}>
          <Input id={`forward-${which}-${part}`} data-testid={`forward-${which}-${part}`} value={form[key]} onChange={(e) => set(key, e.target.value)} />
        </Field>
      ))}
    </div>
  );
}

function TunnelRowView({ tunnel, onForget }: { tunnel: ForwardTunnel; onForget: () => void }) {
  const row = tunnelRow(tunnel);
  const close = () => {
    closeTunnel(tunnel.id).catch((err) => toast.error(errorMessage(err)));
  };
  return (
    <div className="k-forward-row" data-testid={`forward-row-${tunnel.id}`} data-status={tunnel.status} data-kind={tunnel.kind}>
      <span className={cn("k-forward-dot", `k-tone-${row.tone}`)} aria-hidden />
      <div className="k-forward-text">
        <span data-testid="forward-row-title">{row.title}</span>
        {row.target ? <span className="k-forward-sub">{row.target}</span> : null}
        <span className={cn("k-forward-sub", row.failed && "k-forward-error")} data-testid="forward-row-detail">
          {row.detail}
        </span>
      </div>
      <div className="k-forward-actions">
        <Button variant="ghost" size="icon-sm" aria-label="Forget saved forward" title="Forget saved forward" onClick={onForget}>
          <Trash2 size={13} />
        </Button>
        <Button variant="ghost" size="icon-sm" aria-label="Close tunnel" title="Close tunnel" onClick={close}>
          <X size={13} />
        </Button>
      </div>
    </div>
  );
}

export function ForwardsPanel() {
  const entry = useSessionsStore((s) => (s.activeSessionId ? s.sessions[s.activeSessionId] : undefined));
  const byId = useForwardsStore((s) => s.byId);
  const [form, setForm] = useState<ForwardForm>(INITIAL_FORM);
  const [busy, setBusy] = useState(false);

  if (!entry) {
    return (
      <div className="k-forwards-panel" data-testid="forwards-panel">
        <EmptyState title="No active session" description="Connect to a server to open local, remote or SOCKS tunnels." />
      </div>
    );
  }

  const set: SetField = (key, value) => setForm((f) => ({ ...f, [key]: value }));
  const tunnels = liveForwards({ byId }, entry.id);

  const open = async () => {
    const reading = readForm(form);
    if (!reading.ok) {
      toast.error(reading.error);
      return;
    }
    const { request } = reading;
    setBusy(true);
    try {
      // The row appears with the core's announcement, which comes before the answer; the toast and
      // the saved spec wait for the tunnel to listen, and a failed one is neither.
      await openTunnel(entry.id, request);
      if (form.remember && entry.snapshot.profileId) remember(entry, specOf(request));
      toast.success(`${KIND_LABELS[request.kind]} opened on :${request.bindPort}`);
    } catch (err) {
      toast.error("Could not open forward", { description: errorMessage(err) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="k-forwards-panel" data-testid="forwards-panel">
      <div className="k-forwards-header">
        <Network size={16} aria-hidden />
        <div className="k-forwards-header-text">
          <span className="k-forwards-title">Port forwards</span>
          <span className="k-forwards-session">{entry.label || entry.snapshot.host}</span>
        </div>
      </div>
      <div className="k-forwards-form">
        <Field label="Type">
          <Select label="Type" value={form.kind} onValueChange={(v) => set("kind", v as ForwardKind)} options={KIND_OPTIONS} />
        </Field>
        <HostPort which="bind" form={form} set={set} />
        {form.kind === "dynamic" ? (
          <div className="k-forwards-hint">SOCKS5 proxy on the bind address — point a browser or CLI at it.</div>
        ) : (
          <HostPort which="target" form={form} set={set} />
        )}
        <label className="k-forwards-check">
          <input type="checkbox" data-testid="forward-remember" checked={form.remember} onChange={(e) => set("remember", e.target.checked)} />
          Remember and auto-start on connect
        </label>
        <Button variant="primary" className="k-forwards-open" data-testid="forward-open" disabled={busy} onClick={() => void open()}>
          {busy ? <Spinner /> : <Plus size={14} />} Open tunnel
        </Button>
      </div>
      <div className="k-forwards-list" data-testid="forwards-list">
        {tunnels.length === 0 ? (
          <div className="k-forwards-none">No active tunnels</div>
        ) : (
          tunnels.map((t) => <TunnelRowView key={t.id} tunnel={t} onForget={() => forget(entry, t)} />)
        )}
      </div>
    </div>
  );
}
