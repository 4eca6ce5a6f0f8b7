// The thin strip under every view of a server session: live figures from the session's samples, or
// why there are none yet.

import { useState, type ReactNode } from "react";
import { Activity, ArrowDownUp, Clock, Container, Cpu, HardDrive, History, MemoryStick, Microchip } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { MeterBar, toneForUsage } from "@/components/ui/controls";
import { Sparkline } from "@/components/ui/Sparkline";
import { formatUptime } from "@/lib/format";
import { useMetricsStore } from "@/stores/metrics";
import { useSessionsStore } from "@/stores/sessions";
import type { MetricsSample } from "@/types/ipc";
import { HistoryDialog } from "./HistoryDialog";
import {
  barDisk,
  COLLECTING_TEXT,
  cpuTooltip,
  DISCONNECTED_TEXT,
  diskTooltip,
  dockerTooltip,
  failedText,
  gpuTooltip,
  gpuValue,
  netTooltip,
  num,
  ramTooltip,
  rateText,
  RECONNECTING_TEXT,
  statusBarFace,
  usage,
  usedOfTotal,
  wholePercent,
} from "./model";
import { retrySampler } from "./sampler";
import "./metrics.css";

const EMPTY: MetricsSample[] = [];

export function StatusBar({ sessionId }: { sessionId: string }) {
  const connection = useSessionsStore((s) => s.sessions[sessionId]?.connectionState);
  const error = useMetricsStore((s) => s.errors[sessionId]);
  const latest = useMetricsStore((s) => s.latest[sessionId]);
  const history = useMetricsStore((s) => s.history[sessionId] ?? EMPTY);
  const [historyOpen, setHistoryOpen] = useState(false);
  const face = statusBarFace(connection, error, latest);

  let body: ReactNode;
  let tone = "neutral";
  if (face.kind === "connection") {
    tone = "warning";
    body = (
      <span className="k-statusbar-note">
        <Activity size={12} className={face.state === "reconnecting" ? "k-pulse" : undefined} aria-hidden />
        <span data-testid="metrics-status-text">{face.state === "reconnecting" ? RECONNECTING_TEXT : DISCONNECTED_TEXT}</span>
      </span>
    );
  } else if (face.kind === "failed") {
    tone = "danger";
    body = (
      <span className="k-statusbar-note">
        <span data-testid="metrics-status-text">{failedText(face.error)}</span>
        <Button size="sm" variant="ghost" className="k-statusbar-button" data-testid="metrics-retry" onClick={() => void retrySampler(sessionId)}>
          Retry
        </Button>
      </span>
    );
  } else if (face.kind === "collecting") {
    body = (
      <span className="k-statusbar-note">
        <Activity size={12} className="k-pulse" aria-hidden />
        <span data-testid="metrics-status-text">{COLLECTING_TEXT}</span>
      </span>
    );
  } else {
    body = <Segments sample={face.sample} history={history} onHistory={() => setHistoryOpen(true)} />;
  }

  return (
    <div className={`k-statusbar k-statusbar-${tone}`} data-testid="metrics-status" data-state={face.kind}>
      {body}
      <HistoryDialog sessionId={sessionId} open={historyOpen} onOpenChange={setHistoryOpen} />
    </div>
  );
}

function Segments({ sample, history, onHistory }: { sample: MetricsSample; history: MetricsSample[]; onHistory: () => void }) {
  const m = sample.memory;
  const ram = usage(m.usedBytes, m.totalBytes);
  const disk = barDisk(sample.disks);
  const diskUse = disk ? usage(disk.usedBytes, disk.totalBytes) : 0;
  const dockerText = dockerTooltip(sample);
  return (
    <div className="k-statusbar-segments">
      <Segment id="cpu" icon={<Cpu size={12} />} label="CPU" tooltip={cpuTooltip(sample)}>
        <span className="k-seg-spark" data-testid="metrics-cpu-spark">
          <Sparkline values={history.map((s) => num(s.cpu.usagePercent))} max={100} width={56} height={14} />
        </span>
        <span className="k-seg-value">{wholePercent(sample.cpu.usagePercent)}</span>
      </Segment>
      <Segment id="ram" icon={<MemoryStick size={12} />} label="RAM" tooltip={ramTooltip(sample)}>
        <span className="k-seg-meter">
          <MeterBar value={ram} max={100} tone={toneForUsage(ram)} />
        </span>
        <span className="k-seg-value">{usedOfTotal(m.usedBytes, m.totalBytes)}</span>
      </Segment>
      {disk ? (
        <Segment id="disk" icon={<HardDrive size={12} />} label="Disk" tooltip={diskTooltip(sample.disks)}>
          <span className="k-seg-meter">
            <MeterBar value={diskUse} max={100} tone={toneForUsage(diskUse)} />
          </span>
          <span className="k-seg-value">{usedOfTotal(disk.usedBytes, disk.totalBytes)}</span>
        </Segment>
      ) : null}
      <Segment id="net" icon={<ArrowDownUp size={12} />} label="Net" tooltip={netTooltip(sample)}>
        <span className="k-seg-value k-seg-rx">↓ {rateText(sample.network.rxBytesPerSecond)}</span>
        <span className="k-seg-value k-seg-tx">↑ {rateText(sample.network.txBytesPerSecond)}</span>
      </Segment>
      {sample.gpus.map((g, i) => (
        <Segment key={`gpu-${i}`} id={`gpu-${i}`} icon={<Microchip size={12} />} label="GPU" tooltip={gpuTooltip(g)}>
          <span className="k-seg-meter">
            <MeterBar value={num(g.utilizationPercent)} max={100} tone={toneForUsage(num(g.utilizationPercent))} />
          </span>
          <span className="k-seg-value">{gpuValue(g)}</span>
        </Segment>
      ))}
      {sample.docker && dockerText ? (
        <Segment id="docker" icon={<Container size={12} />} label="Docker" tooltip={dockerText}>
          <span className="k-seg-value">
            {sample.docker.running}/{sample.docker.total}
          </span>
        </Segment>
      ) : null}
      <Segment id="up" icon={<Clock size={12} />} label="Up">
        <span className="k-seg-value">{formatUptime(sample.uptimeSeconds)}</span>
      </Segment>
      <Button size="sm" variant="ghost" className="k-statusbar-button" title="Open metrics history" data-testid="metrics-history-open" onClick={onHistory}>
        <History size={12} aria-hidden />
        History
      </Button>
    </div>
  );
}

function Segment({ id, icon, label, tooltip, children }: { id: string; icon: ReactNode; label: string; tooltip?: string; children: ReactNode }) {
  return (
    <div className="k-seg" data-testid={`metrics-seg-${id}`} title={tooltip}>
      <span className="k-seg-icon" aria-hidden>
        {icon}
      </span>
      <span className="k-seg-label">{label}</span>
      {children}
    </div>
  );
}
