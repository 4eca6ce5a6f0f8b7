// The Monitor view of a server session: four gauges from the session's samples and the server's
// processes, refreshed every three seconds while the view is shown.

import { useState } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { toast } from "sonner";
import { ArrowDownUp, ChevronsDown, CircleStop, Cpu, HardDrive, MemoryStick, RefreshCw, Skull } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { EmptyState, Input, Spinner } from "@/components/ui/controls";
import { errorMessage } from "@/lib/ipc";
import { useMetricsStore } from "@/stores/metrics";
import type { MetricsSample, ProcessInfo, ProcessSignal, ProcessSort } from "@/types/ipc";
import { GaugeCard } from "./GaugeCard";
import { SortHeader } from "./SortHeader";
import { cpuGauge, diskGauge, memoryGauge, networkGauge, oneDecimal } from "./model";
import { confirmKill, listProcesses, useHeldProcessRows, PROCESS_REFRESH_MS, processesKey, reniceProcess, signalProcess } from "./processes";
import "./monitor.css";

const EMPTY: MetricsSample[] = [];

export function MonitorWorkspace({ sessionId }: { sessionId: string }) {
  return (
    <div className="k-monitor" data-testid="monitor">
      <Gauges sessionId={sessionId} />
      <ProcessPanel sessionId={sessionId} />
    </div>
  );
}

function Gauges({ sessionId }: { sessionId: string }) {
  const latest = useMetricsStore((s) => s.latest[sessionId]);
  const history = useMetricsStore((s) => s.history[sessionId] ?? EMPTY);
  const cpu = cpuGauge(latest, history);
  const mem = memoryGauge(latest, history);
  const disk = diskGauge(latest, history);
  const net = networkGauge(latest, history);
  const netDetail = Array.isArray(net.detail) ? (
    <span className="k-gauge-pair">
      <span className="k-gauge-rx">{net.detail[0]}</span>
      <span className="k-gauge-tx">{net.detail[1]}</span>
    </span>
  ) : (
    net.detail
  );
  return (
    <div className="k-gauges">
      <GaugeCard testId="gauge-cpu" icon={<Cpu size={13} />} label="CPU" detail={cpu.detail} sub={cpu.sub} series={cpu.series} percent={cpu.percent} />
      <GaugeCard testId="gauge-memory" icon={<MemoryStick size={13} />} label="Memory" detail={mem.detail} sub={mem.sub} series={mem.series} percent={mem.percent} />
      <GaugeCard testId="gauge-disk" icon={<HardDrive size={13} />} label="Disk" detail={disk.detail} sub={disk.sub} series={disk.series} percent={disk.percent} />
      <GaugeCard testId="gauge-network" icon={<ArrowDownUp size={13} />} label="Network" detail={netDetail} sub={net.sub} series={net.series} percent={0} hideMeter />
    </div>
  );
}

type Action = { kind: "renice" } | { kind: "signal"; signal: Extract<ProcessSignal, "term" | "kill"> };

function ProcessPanel({ sessionId }: { sessionId: string }) {
  const [filter, setFilter] = useState("");
  const [sort, setSort] = useState<ProcessSort>("cpu");
  const [busy, setBusy] = useState(false);
  const client = useQueryClient();
  const query = useQuery({
    queryKey: processesKey(sessionId, sort),
    queryFn: () => listProcesses(sessionId, sort),
    refetchInterval: PROCESS_REFRESH_MS,
  });

  const act = async (row: ProcessInfo, action: Action) => {
    if (action.kind === "signal" && action.signal === "kill" && !(await confirmKill(row))) return;
    setBusy(true);
    try {
      if (action.kind === "renice") {
        await reniceProcess(sessionId, row.pid);
        toast.success(`Reniced ${row.pid}`);
      } else {
        await signalProcess(sessionId, row.pid, action.signal);
        toast.success(`Sent ${action.signal === "term" ? "SIGTERM" : "SIGKILL"} to ${row.pid}`);
        void client.invalidateQueries({ queryKey: processesKey(sessionId, sort) });
      }
    } catch (err) {
      toast.error(errorMessage(err));
    } finally {
      setBusy(false);
    }
  };

  const { rows, bodyProps } = useHeldProcessRows(query.data, filter);
  return (
    <section className="k-processes" data-testid="processes">
      <header className="k-processes-head">
        <h3 className="k-processes-title">Processes</h3>
        <Input
          className="k-processes-filter"
          placeholder="Filter by command, user, PID…"
          aria-label="Filter processes"
          data-testid="processes-filter"
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
        <Button size="icon-sm" variant="ghost" aria-label="Refresh" title="Refresh" data-testid="processes-refresh" onClick={() => void query.refetch()}>
          <RefreshCw size={13} className={query.isFetching ? "k-spin" : undefined} />
        </Button>
      </header>
      <div className="k-processes-body" data-state={query.isPending ? "loading" : query.isError ? "error" : "ready"}>
        {query.isPending ? (
          <div className="k-processes-loading">
            <Spinner size={18} />
          </div>
        ) : query.isError ? (
          <EmptyState title="Processes unavailable" description={errorMessage(query.error)} />
        ) : (
          <table className="k-process-table" data-testid="process-table" data-sort={sort}>
            <thead>
              <tr>
                <SortHeader label="PID" active={sort === "pid"} onClick={() => setSort("pid")} />
                <th>User</th>
                <SortHeader label="CPU %" numeric active={sort === "cpu"} onClick={() => setSort("cpu")} />
                <SortHeader label="MEM %" numeric active={sort === "mem"} onClick={() => setSort("mem")} />
                <th>State</th>
                <th>Time</th>
                <th>Command</th>
                <th className="k-process-actions-head">
                  <span className="k-sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            {/* Only the rows hold still: a header clicked to sort must sort. */}
            <tbody {...bodyProps}>
              {rows.map(({ row: r, gone }) => (
                <tr key={r.pid} data-testid="process-row" data-pid={r.pid} data-gone={gone || undefined}>
                  <td className="k-mono">{r.pid}</td>
                  <td>{r.user}</td>
                  <td className="k-num">{oneDecimal(r.cpuPercent)}</td>
                  <td className="k-num">{oneDecimal(r.memPercent)}</td>
                  <td className="k-mono">{r.state}</td>
                  <td className="k-mono">{r.elapsed}</td>
                  <td className="k-mono k-process-command" title={r.command}>
                    {r.command}
                  </td>
                  <td className="k-process-actions">
                    <Button size="icon-sm" variant="ghost" aria-label="Renice +5" title="Renice +5" disabled={busy || gone} onClick={() => void act(r, { kind: "renice" })}>
                      <ChevronsDown size={13} />
                    </Button>
                    <Button size="icon-sm" variant="ghost" aria-label="SIGTERM" title="SIGTERM" disabled={busy || gone} onClick={() => void act(r, { kind: "signal", signal: "term" })}>
                      <CircleStop size={13} />
                    </Button>
                    <Button size="icon-sm" variant="ghost" aria-label="SIGKILL" title="SIGKILL" disabled={busy || gone} onClick={() => void act(r, { kind: "signal", signal: "kill" })}>
                      <Skull size={13} />
                    </Button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
    </section>
  );
}
