// A list that re-sorts every few seconds keeps still under the pointer: while the pointer is over its
// table the rows stay in the order they had when it came in, their values updated in place. A row
// whose item went away stays where it was, marked gone, so nothing below it moves up under the
// pointer; items that came meanwhile go at the end. Leaving the table lets the list sort again.

import { useCallback, useMemo, useRef, useState } from "react";

export interface HeldRow<T> {
  row: T;
  /** The item is no longer in the list: the row shows its last values and offers no action. */
  gone: boolean;
}

interface Hold<T, K> {
  order: K[];
  last: Map<K, T>;
}

/** The rows in the held order, from the newest values; gone items from their last ones; new items last. */
export function heldRows<T, K>(order: readonly K[], last: ReadonlyMap<K, T>, fresh: readonly T[], idOf: (row: T) => K): HeldRow<T>[] {
  const byId = new Map(fresh.map((r) => [idOf(r), r]));
  const out: HeldRow<T>[] = [];
  for (const id of order) {
    const now = byId.get(id);
    if (now !== undefined) out.push({ row: now, gone: false });
    else {
      const before = last.get(id);
      if (before !== undefined) out.push({ row: before, gone: true });
    }
  }
  const placed = new Set(order);
  for (const r of fresh) if (!placed.has(idOf(r))) out.push({ row: r, gone: false });
  return out;
}

/**
 * The rows to draw, and the pointer handlers for the table that holds them. `idOf` must name an
 * item the same way across refreshes (a process's pid).
 */
export function useHeldOrder<T, K>(rows: readonly T[], idOf: (row: T) => K) {
  const [hold, setHold] = useState<Hold<T, K> | null>(null);
  const current = useRef(rows);
  current.current = rows;
  const idRef = useRef(idOf);
  idRef.current = idOf;

  const view = useMemo<HeldRow<T>[]>(
    () => (hold ? heldRows(hold.order, hold.last, rows, idRef.current) : rows.map((row) => ({ row, gone: false }))),
    [hold, rows],
  );
  const onPointerEnter = useCallback(() => {
    const id = idRef.current;
    setHold({ order: current.current.map(id), last: new Map(current.current.map((r) => [id(r), r])) });
  }, []);
  const onPointerLeave = useCallback(() => setHold(null), []);
  return { rows: view, held: hold !== null, onPointerEnter, onPointerLeave };
}
