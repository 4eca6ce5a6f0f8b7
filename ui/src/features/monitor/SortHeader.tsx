import { ArrowDown } from "lucide-react";

/** A column header that sorts the table on the server; the active one is accented with its arrow. */
export function SortHeader({ label, active, onClick, numeric }: { label: string; active: boolean; onClick: () => void; numeric?: boolean }) {
  return (
    <th className={numeric ? "k-num" : undefined}>
      <button type="button" className={active ? "k-sort-header k-sort-active" : "k-sort-header"} onClick={onClick}>
        {label}
        {active ? <ArrowDown size={11} aria-hidden /> : null}
      </button>
    </th>
  );
}
