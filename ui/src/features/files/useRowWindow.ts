// Only the rows in view are drawn, so a folder of ten thousand entries (or a long transfer queue)
// stays light. Every row has the same height.

import { useEffect, useState, type RefObject, type UIEvent } from "react";

export const ROW_HEIGHT = 26;
/** Rows drawn above and below the visible window, and in a list with no layout yet. */
const OVERSCAN = 12;
const FALLBACK_ROWS = 40;

export function useRowWindow(listRef: RefObject<HTMLElement | null>, total: number, relayout: unknown, rowHeight = ROW_HEIGHT) {
  const [scroll, setScroll] = useState({ top: 0, height: 0 });
  const viewRows = scroll.height > 0 ? Math.ceil(scroll.height / rowHeight) : FALLBACK_ROWS;
  const first = Math.max(0, Math.floor(scroll.top / rowHeight) - OVERSCAN);
  const last = Math.min(total, first + viewRows + 2 * OVERSCAN);
  useEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const update = () => setScroll({ top: el.scrollTop, height: el.clientHeight });
    update();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(update) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, [listRef, relayout]);
  const onScroll = (ev: UIEvent<HTMLElement>) => setScroll({ top: ev.currentTarget.scrollTop, height: ev.currentTarget.clientHeight });
  return { first, last, onScroll };
}
