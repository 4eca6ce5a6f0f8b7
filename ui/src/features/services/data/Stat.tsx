// One labelled figure of the Redis panel.

export function Stat({ label, value }: { label: string; value: string | number }) {
  return (
    <div className="k-stat" data-testid="stat" data-stat={label}>
      <div className="k-stat-label">{label}</div>
      <div className="k-stat-value">{value}</div>
    </div>
  );
}
