// The Processes tab: the server's busiest processes, polled every 5 s, with SIGTERM and SIGKILL.
// Under the pointer the rows keep their order, so a click lands on the process aimed at.

import { useState } from "react";
import { CircleStop, RefreshCw, Skull } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Input, Spinner } from "@/components/ui/controls";
import { oneDecimal } from "@/features/monitor/model";
import { confirmKill, useHeldProcessRows } from "@/features/monitor/processes";
import type { ProcessInfo, ProcessSignal } from "@/types/ipc";
import { useTabAction } from "../tabAction";
import { processes, refetchProcesses, useProcessList } from "./processes";
import "../tabs.css";

export function ProcessesTab({ sessionId }: { sessionId: string }) {
  const list = useProcessList(sessionId);
  const { busy, run } = useTabAction(sessionId);
  const [filter, setFilter] = useState("");
  const { rows, bodyProps } = useHeldProcessRows(list.data, filter);
  const refetch = () => refetchProcesses(sessionId);

  const signal = async (p: ProcessInfo, sig: Extract<ProcessSignal, "term" | "kill">) => {
    if (sig === "kill" && !(await confirmKill(p))) return;
    await run(async (sudo) => {
      await processes.signal(sessionId, p.pid, sig, sudo);
      refetch();
    });
  };

  return (
    <div className="k-svc" data-testid="processes-tab">
      <div className="k-svc-header">
        <Input className="k-svc-filter" value={filter} placeholder="Filter processes…" aria-label="Filter processes" data-testid="processes-tab-filter" onChange={(e) => setFilter(e.target.value)} />
        <div className="k-svc-actions">
          <Button variant="ghost" size="icon-sm" aria-label="Refresh" title="Refresh" onClick={refetch}>
            <RefreshCw size={14} />
          </Button>
        </div>
      </div>
      {list.isPending ? (
        <div className="k-svc-center"><Spinner size={20} /></div>
      ) : (
        <div className="k-svc-table-wrap">
          <table className="k-svc-table" data-testid="processes-table">
            <thead>
              <tr>
                <th>PID</th>
                <th>User</th>
                <th className="k-num">CPU</th>
                <th className="k-num">MEM</th>
                <th>Command</th>
                <th><span className="k-sr-only">Actions</span></th>
              </tr>
            </thead>
            {/* Only the rows hold still: a header clicked to sort must sort. */}
            <tbody {...bodyProps}>
              {rows.map(({ row: p, gone }) => (
                <tr key={p.pid} data-testid="processes-row" data-pid={p.pid} data-gone={gone || undefined}>
                  <td className="k-svc-mono">{p.pid}</td>
                  <td>{p.user}</td>
                  <td className="k-num">{oneDecimal(p.cpuPercent)}</td>
                  <td className="k-num">{oneDecimal(p.memPercent)}</td>
                  <td className="k-svc-mono k-svc-command" title={p.command}>{p.command}</td>
                  <td className="k-svc-row-actions">
                    <Button variant="ghost" size="icon-sm" aria-label="SIGTERM" title="SIGTERM" disabled={busy || gone} onClick={() => void signal(p, "term")}>
                      <CircleStop size={13} />
                    </Button>
                    <Button variant="ghost" size="icon-sm" aria-label="SIGKILL" title="SIGKILL" disabled={busy || gone} onClick={() => void signal(p, "kill")}>
                      <Skull size={13} />
                    </Button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}
