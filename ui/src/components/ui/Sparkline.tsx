import { useId } from "react";

export function sparklinePath(values: number[], width = 64, height = 18, max?: number): string | null {
  if (values.length < 2) return null;
  const ceiling = Math.max(max ?? Math.max(...values), 1);
  const step = width / (values.length - 1);
  return values
    .map((v, i) => {
      const share = Math.min(Math.max(v, 0) / ceiling, 1);
      const y = height - 0.5 - share * (height - 1);
      return `${i === 0 ? "M" : "L"}${(i * step).toFixed(2)},${y.toFixed(2)}`;
    })
    .join(" ");
}

/** A small area chart drawn as one path, cheap to redraw many times a second. */
export function Sparkline({ values, width = 64, height = 18, max, color = "var(--accent)" }: { values: number[]; width?: number; height?: number; max?: number; color?: string }) {
  const gid = useId();
  const line = sparklinePath(values, width, height, max);
  if (!line) return <svg width={width} height={height} aria-hidden />;
  const area = `${line} L${width.toFixed(2)},${height} L0.00,${height} Z`;
  return (
    <svg width={width} height={height} aria-hidden>
      <defs>
        <linearGradient id={gid} x1="0" x2="0" y1="0" y2="1">
          <stop offset="0%" stopColor={color} stopOpacity={0.28} />
          <stop offset="100%" stopColor={color} stopOpacity={0} />
        </linearGradient>
      </defs>
      <path d={area} fill={`url(#${gid})`} stroke="none" />
      <path d={line} fill="none" stroke={color} strokeWidth={1.25} strokeLinejoin="round" />
    </svg>
  );
}
