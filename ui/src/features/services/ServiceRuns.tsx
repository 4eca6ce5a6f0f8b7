// The Activity list: one session's install and uninstall runs with their live logs.

import { useEffect, useMemo, useRef } from "react";
import { X } from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { errorMessage } from "@/lib/ipc";
import { isServiceRunFinished, useServicesStore } from "@/stores/jobs";
import type { ServiceRun } from "@/types/ipc";
import { cancelServiceRun, clearFinishedServiceRuns, runProgress, runTitle, selectServiceRuns } from "./runs";

const report = (p: Promise<unknown>) => void p.catch((e: unknown) => toast.error(errorMessage(e)));

export function ServiceRuns({ sessionId }: { sessionId: string }) {
  const all = useServicesStore(useShallow((s) => Object.values(s.byId)));
  const runs = useMemo(() => selectServiceRuns({ byId: Object.fromEntries(all.map((r) => [r.id, r])) }).filter((r) => r.sessionId === sessionId), [all, sessionId]);
  if (runs.length === 0) return null;
  return (
    <section className="k-service-runs" data-testid="service-runs">
      <div className="k-service-runs-head">
        <span className="k-section-label">Activity</span>
        <Button size="sm" variant="ghost" data-testid="runs-clear" onClick={() => report(clearFinishedServiceRuns())}>
          Clear finished
        </Button>
      </div>
      {runs.map((run) => (
        <div key={run.id} className="k-service-run" data-testid="service-run" data-run-id={run.id} data-status={run.status}>
          <div className="k-service-run-head">
            <span className="k-service-run-title">{runTitle(run)}</span>
            <span className="k-service-run-step" data-testid="run-step">
              {runProgress(run)}
            </span>
            <span className="k-grow" />
            {!isServiceRunFinished(run) ? (
              <Button size="icon-sm" variant="ghost" aria-label="Cancel" data-testid="run-cancel" onClick={() => report(cancelServiceRun(run.id))}>
                <X size={14} />
              </Button>
            ) : null}
          </div>
          <RunLog run={run} />
        </div>
      ))}
    </section>
  );
}

export function RunLog({ run }: { run: ServiceRun }) {
  const box = useRef<HTMLDivElement>(null);
  // Follow the output while the user has not scrolled up.
  useEffect(() => {
    const el = box.current;
    if (el && el.scrollHeight - el.scrollTop - el.clientHeight < 48) el.scrollTop = el.scrollHeight;
  }, [run.log.length]);
  return (
    <div ref={box} className="k-run-log" data-testid="run-log">
      {run.log.length === 0 ? <div className="k-run-log-wait">Waiting for output…</div> : run.log.map((line, i) => <div key={i}>{line}</div>)}
      {run.error ? <div className="k-run-log-error">{run.error}</div> : null}
    </div>
  );
}
