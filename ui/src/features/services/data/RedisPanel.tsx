// Redis: the server's INFO figures, a SCAN key browser (its list drawn only where it is in view, as
// SCAN with More can gather thousands of keys), one key's value, and FLUSHDB.

import { useRef, useState } from "react";
import { RefreshCw } from "lucide-react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Badge, EmptyState, Field, Input, Spinner } from "@/components/ui/controls";
import { useRowWindow, ROW_HEIGHT } from "@/features/files/useRowWindow";
import { errorMessage } from "@/lib/ipc";
import { formatBytes, formatUptime } from "@/lib/format";
import { askConfirm } from "@/stores/prompts";
import type { RedisKeyValue } from "@/types/ipc";
import { useTabAction } from "../tabAction";
import { dbNumber, hitRate, redis, useRedisInfo } from "./data";
import { Stat } from "./Stat";

export const SCAN_COUNT = 80;

export function RedisPanel({ sessionId }: { sessionId: string }) {
  const info = useRedisInfo(sessionId);
  const { busy, run } = useTabAction(sessionId);
  const [db, setDb] = useState("0");
  const [pattern, setPattern] = useState("*");
  const [cursor, setCursor] = useState("0");
  const [keys, setKeys] = useState<string[]>([]);
  const [selected, setSelected] = useState<RedisKeyValue | null>(null);

  if (info.isPending) return <div className="k-svc-center"><Spinner size={20} /></div>;
  // The panel's own state stays while INFO fails, and shows again with the next good answer.
  if (info.isError || !info.data)
    return <EmptyState title="Redis unavailable" description={info.isError ? errorMessage(info.error) : "No data"} />;
  const i = info.data;

  const scan = (from: string) =>
    run(async (sudo) => {
      const out = await redis.scan(sessionId, { db: dbNumber(db), cursor: from, pattern: pattern.trim() || "*", count: SCAN_COUNT, sudoPassword: sudo });
      setCursor(out.cursor);
      setKeys((before) => (from === "0" ? out.keys : [...before, ...out.keys]));
    });
  const open = (key: string) =>
    run(async (sudo) => {
      setSelected(await redis.get(sessionId, key, dbNumber(db), sudo));
    });
  const flush = async () => {
    const n = dbNumber(db);
    const ok = await askConfirm({
      title: `FLUSHDB on database ${n}?`,
      description: "Every key in this database is deleted on the server. Redis has no undo for it.",
      confirmLabel: "Flush database",
      destructive: true,
    });
    if (!ok) return;
    await run(async (sudo) => {
      await redis.flushDb(sessionId, n, sudo);
      toast.success("FLUSHDB ok");
      setKeys([]);
      setSelected(null);
      void info.refetch();
    });
  };

  return (
    <div className="k-svc" data-testid="redis-panel">
      <div className="k-svc-header">
        <span className="k-svc-count">Redis {i.version}</span>
        <Badge tone="success">{i.role || i.mode}</Badge>
        <div className="k-svc-actions">
          <Button size="sm" variant="ghost" disabled={busy} onClick={() => void flush()}>FLUSHDB</Button>
          <Button variant="ghost" size="icon-sm" aria-label="Refresh" onClick={() => void info.refetch()}><RefreshCw size={14} /></Button>
        </div>
      </div>
      <div className="k-stats">
        <Stat label="Memory" value={i.usedMemoryHuman || formatBytes(i.usedMemoryBytes)} />
        <Stat label="Clients" value={i.connectedClients} />
        <Stat label="Keys" value={i.totalKeys} />
        <Stat label="Ops/sec" value={i.instantaneousOpsPerSec} />
        <Stat label="Hit rate" value={hitRate(i.keyspaceHits, i.keyspaceMisses)} />
        <Stat label="Uptime" value={formatUptime(i.uptimeSeconds)} />
      </div>
      <div className="k-svc-section">Key browser</div>
      <div className="k-svc-form-row">
        <div style={{ width: 64, flex: "none" }}>
          <Field label="DB" htmlFor="redis-db">
            <Input id="redis-db" value={db} onChange={(e) => setDb(e.target.value)} />
          </Field>
        </div>
        <Field label="Pattern" htmlFor="redis-pattern">
          <Input id="redis-pattern" value={pattern} placeholder="*" onChange={(e) => setPattern(e.target.value)} />
        </Field>
        <Button size="sm" disabled={busy} onClick={() => void scan("0")} data-testid="redis-scan">SCAN</Button>
        {cursor !== "0" ? (
          <Button size="sm" variant="ghost" disabled={busy} onClick={() => void scan(cursor)} data-testid="redis-more">More</Button>
        ) : null}
      </div>
      <div className="k-redis-browser">
        <KeyList keys={keys} selected={selected?.key ?? null} busy={busy} onOpen={(k) => void open(k)} />
        <div className="k-redis-pane k-redis-value" data-testid="redis-value">
          {selected ? (
            <>
              <div className="k-svc-mono k-break-all">{selected.key}</div>
              <div className="k-svc-sub">type {selected.keyType} · ttl {selected.ttl}</div>
              <pre>{selected.value}</pre>
            </>
          ) : (
            <span className="k-svc-sub">Select a key to preview its value.</span>
          )}
        </div>
      </div>
    </div>
  );
}

function KeyList({ keys, selected, busy, onOpen }: { keys: string[]; selected: string | null; busy: boolean; onOpen: (key: string) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const { first, last, onScroll } = useRowWindow(ref, keys.length, keys.length);
  if (keys.length === 0)
    return <div className="k-redis-pane k-redis-value k-svc-sub" data-testid="redis-keys">Run SCAN to list keys.</div>;
  const rows = [];
  // Keys may repeat (More appends what SCAN returns again): the row's place is its key.
  for (let n = first; n < last; n++) {
    const key = keys[n]!;
    rows.push(
      <button
        key={n}
        type="button"
        className="k-redis-key"
        style={{ top: n * ROW_HEIGHT }}
        aria-pressed={key === selected}
        disabled={busy}
        onClick={() => onOpen(key)}
        data-testid="redis-key"
      >
        {key}
      </button>,
    );
  }
  return (
    <div className="k-redis-pane" ref={ref} onScroll={onScroll} data-testid="redis-keys" data-count={keys.length}>
      <div className="k-redis-keys-inner" style={{ height: keys.length * ROW_HEIGHT }}>{rows}</div>
    </div>
  );
}
