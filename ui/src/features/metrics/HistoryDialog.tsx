// The stored history of a session's server (metrics.db, one row about every 30 s), charted over a
// chosen window.

import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { EmptyState, SegmentedControl, Spinner } from "@/components/ui/controls";
import { Sparkline } from "@/components/ui/Sparkline";
import { errorMessage } from "@/lib/ipc";
import { HISTORY_DEFAULT_HOURS, HISTORY_WINDOWS, historyCharts, type HistoryChart } from "./model";
import { fetchHistory } from "./sampler";
import "./metrics.css";

export interface HistoryDialogProps {
  sessionId: string;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

export function HistoryDialog({ sessionId, open, onOpenChange }: HistoryDialogProps) {
  const [hours, setHours] = useState<number>(HISTORY_DEFAULT_HOURS);
  const query = useQuery({
    queryKey: ["metrics", "history", sessionId, hours],
    queryFn: () => fetchHistory(sessionId, hours),
    enabled: open,
    retry: false,
  });
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      {open ? (
        <DialogContent
          title="Metrics history"
          width="lg"
          testId="metrics-history"
          footer={
            <Button onClick={() => onOpenChange(false)} data-testid="metrics-history-close">
              Close
            </Button>
          }
        >
          <div className="k-history-head">
            <p className="k-history-note">Local SQLite samples (≈30s resolution, 30-day retention).</p>
            <SegmentedControl
              value={hours}
              label="History window"
              testId="metrics-history-window"
              segments={HISTORY_WINDOWS.map((w) => ({ value: w.hours, label: w.label }))}
              onChange={setHours}
            />
          </div>
          <div className="k-history-body" data-testid="metrics-history-body" data-state={query.isPending ? "loading" : query.isError ? "error" : "ready"}>
            {query.isPending ? (
              <div className="k-history-loading">
                <Spinner size={18} />
              </div>
            ) : query.isError ? (
              <EmptyState title="History unavailable" description={errorMessage(query.error)} />
            ) : query.data.length === 0 ? (
              <EmptyState title="No samples yet" description="Keep a session connected for a minute to start collecting history." />
            ) : (
              <>
                {historyCharts(query.data).map((c) => (
                  <ChartRow key={c.label} chart={c} />
                ))}
                <p className="k-history-count" data-testid="metrics-history-count">
                  {query.data.length} samples in range
                </p>
              </>
            )}
          </div>
        </DialogContent>
      ) : null}
    </Dialog>
  );
}

function ChartRow({ chart }: { chart: HistoryChart }) {
  return (
    <div className="k-history-row" data-testid={`metrics-history-${chart.label.toLowerCase()}`}>
      <span className="k-history-label">{chart.label}</span>
      <Sparkline values={chart.values} max={100} width={280} height={36} />
      <span className="k-history-detail">{chart.detail}</span>
    </div>
  );
}
