import type { ReactNode } from "react";
import { MeterBar, toneForUsage } from "@/components/ui/controls";
import { Sparkline } from "@/components/ui/Sparkline";

export interface GaugeCardProps {
  icon: ReactNode;
  label: string;
  detail: ReactNode;
  sub: string;
  series: number[];
  percent: number;
  /** A gauge without a natural ceiling (a rate): no meter, and the sparkline scales to its peak. */
  hideMeter?: boolean;
  testId?: string;
}

export function GaugeCard({ icon, label, detail, sub, series, percent, hideMeter, testId }: GaugeCardProps) {
  return (
    <div className="k-gauge" data-testid={testId}>
      <div className="k-gauge-top">
        <span className="k-gauge-label">
          {icon}
          {label}
        </span>
        <Sparkline values={series} max={hideMeter ? undefined : 100} width={72} height={22} />
      </div>
      <div className="k-gauge-detail" data-testid={testId ? `${testId}-detail` : undefined}>
        {detail}
      </div>
      <div className="k-gauge-sub" title={sub} data-testid={testId ? `${testId}-sub` : undefined}>
        {sub}
      </div>
      {hideMeter ? null : <MeterBar value={percent} max={100} tone={toneForUsage(percent)} />}
    </div>
  );
}
