// The import dialog: a loading view while the core reads the source, then the hosts found, each
// with a checkbox, what it would bring along (jump host, key file, forwards) and the forwards that
// may open on connect; the chosen hosts become inventory servers.

import { useMemo, useState } from "react";
import { toast } from "sonner";
import { Upload } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Spinner } from "@/components/ui/controls";
import { cn } from "@/lib/cn";
import { errorMessage } from "@/lib/ipc";
import type { ImportedForward, ImportedHost, SessionImport, SessionImportSource } from "@/types/ipc";
import { liveServers, useInventoryStore } from "@/features/inventory/store";
import { forwardKey, importChosenHosts, jumpNames, jumpTarget, skipsPpk } from "./importHosts";
import { importSourceLabel } from "./sessionImport";
import "./import.css";

export interface ImportSessionsDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  token: number;
  data: SessionImport | null;
  source: SessionImportSource;
}

export function ImportSessionsDialog({ open, onOpenChange, token, data, source }: ImportSessionsDialogProps) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      {data ? <ImportBody key={token} data={data} onClose={() => onOpenChange(false)} /> : <LoadingBody source={source} onClose={() => onOpenChange(false)} />}
    </Dialog>
  );
}

function LoadingBody({ source, onClose }: { source: SessionImportSource; onClose: () => void }) {
  return (
    <DialogContent
      title={`Import from ${importSourceLabel(source)}`}
      description="Reading sessions…"
      width="lg"
      testId="import-dialog"
      footer={<Button onClick={onClose}>Cancel</Button>}
    >
      <div className="k-import-loading" data-testid="import-loading">
        <Spinner /> <span>Reading sessions…</span>
      </div>
    </DialogContent>
  );
}

/** `jump` is where the import will point the jump entry (jumpTarget), so "via …" says what is saved. */
export function hostSummary(h: ImportedHost, jump: ReturnType<typeof jumpTarget> = null): string {
  let text = `${h.username}@${h.host}:${h.port}`;
  if (h.proxyJump) {
    if (!jump) text += ` · via ${jumpNames(h.proxyJump).entry} (not found: saved without a jump host)`;
    else text += ` · via ${"alias" in jump ? jump.alias : jump.server.label}`;
  }
  if (h.forwards.length) text += ` · ${h.forwards.length} ${h.forwards.length === 1 ? "forward" : "forwards"}`;
  if (skipsPpk(h)) text += " · .ppk (needs puttygen)";
  if (h.proxyNote) text += ` · ${h.proxyNote}`;
  return text;
}

export function forwardText(f: ImportedForward): string {
  const bind = `${f.bindHost}:${f.bindPort}`;
  if (f.kind === "dynamic") return `SOCKS on ${bind}`;
  const target = `${f.targetHost ?? ""}:${f.targetPort ?? ""}`;
  return f.kind === "remote" ? `Remote ${bind} → ${target}` : `Local ${bind} → ${target}`;
}

function ImportBody({ data, onClose }: { data: SessionImport; onClose: () => void }) {
  // Fixed copies of what the core answered; the selection starts with every host.
  const [{ hosts, path, source }] = useState(() => ({ hosts: data.hosts, path: data.path, source: data.source }));
  // The selection starts with every host whose address can be used.
  const [selected, setSelected] = useState<Set<string>>(() => new Set(hosts.filter((h) => !h.hostNote).map((h) => h.alias)));
  const [autoStart, setAutoStart] = useState<Set<string>>(() => new Set());
  const [busy, setBusy] = useState(false);

  const toggle = (set: Set<string>, key: string, on: boolean) => {
    const next = new Set(set);
    if (on) next.add(key);
    else next.delete(key);
    return next;
  };

  const runImport = async () => {
    setBusy(true);
    try {
      if (await importChosenHosts({ hosts, source, selected, autoStart })) onClose();
    } catch (err) {
      toast.error("Could not import the sessions", { description: errorMessage(err) });
    } finally {
      setBusy(false);
    }
  };

  const count = selected.size;
  // The import resolves a jump among the chosen usable hosts, then the inventory: the rows say the same.
  const chosenAliases = new Set(hosts.filter((h) => !h.hostNote && selected.has(h.alias)).map((h) => h.alias));
  const held = useInventoryStore((st) => st.servers);
  const inventoryServers = useMemo(() => liveServers({ ...useInventoryStore.getState(), servers: held }), [held]);
  return (
    <DialogContent
      title={`Import from ${importSourceLabel(source)}`}
      description={path || "Selected sessions become Kavrin server profiles."}
      width="lg"
      testId="import-dialog"
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="primary" disabled={count === 0 || busy} onClick={() => void runImport()} data-testid="import-confirm">
            {count > 0 ? `Import ${count} selected` : "Import selected"}
          </Button>
        </>
      }
    >
      {hosts.length === 0 ? (
        <p className="k-import-empty">No SSH sessions found in this file.</p>
      ) : (
        <ul className="k-import-list" data-testid="import-list">
          {hosts.map((h, i) => (
            <li
              key={`${h.alias}\u0000${i}`}
              className={cn("k-import-row", h.hostNote && "k-import-unusable")}
              data-testid="import-host"
              data-alias={h.alias}
              data-unusable={h.hostNote ? "true" : undefined}
            >
              <label className="k-import-main">
                <input
                  type="checkbox"
                  checked={!h.hostNote && selected.has(h.alias)}
                  disabled={!!h.hostNote}
                  onChange={(e) => setSelected((s) => toggle(s, h.alias, e.target.checked))}
                  aria-label={`Import ${h.alias}`}
                />
                <span className="k-import-text">
                  <span className="k-import-alias">{h.alias}</span>
                  <span className="k-import-detail" data-testid="import-host-detail">
                    {hostSummary(h, jumpTarget(h.proxyJump, chosenAliases, inventoryServers))}
                  </span>
                  {h.hostNote ? (
                    <span className="k-import-detail k-import-note" data-testid="import-host-note">
                      {h.hostNote}; not imported
                    </span>
                  ) : null}
                  {h.privateKey && h.identityFile ? (
                    <span className="k-import-detail" data-testid="import-host-key">
                      Key {h.identityFile}
                    </span>
                  ) : null}
                </span>
                <Upload size={14} className="k-import-icon" aria-hidden />
              </label>
              {h.forwards.length ? (
                <ul className="k-import-forwards">
                  {h.forwards.map((f, j) => {
                    const key = forwardKey(h.alias, j);
                    return (
                      <li key={j}>
                        <label>
                          <input
                            type="checkbox"
                            checked={autoStart.has(key)}
                            onChange={(e) => setAutoStart((s) => toggle(s, key, e.target.checked))}
                            data-testid="import-forward-autostart"
                          />
                          <span>{forwardText(f)}</span>
                          <span className="k-import-hint">open on connect</span>
                        </label>
                      </li>
                    );
                  })}
                </ul>
              ) : null}
            </li>
          ))}
        </ul>
      )}
    </DialogContent>
  );
}
