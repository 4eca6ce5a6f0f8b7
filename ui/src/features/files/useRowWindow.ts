// Only the rows in view are drawn, so a folder of ten thousand entries (or a long transfer queue)
// stays light. Every row has the same height.

import { useEffect, useState, type RefObject, type UIEvent } from "react";

export const ROW_HEIGHT = 26;
/** The height drawn above and below the visible window, and the height assumed before the first layout
 * (in pixels, so that taller rows do not draw more of the list than short ones). */
const OVERSCAN_PX = 12 * ROW_HEIGHT;
const FALLBACK_PX = 40 * ROW_HEIGHT;

/** `viewPx`: the list's height before its first layout, for a list that knows it (a popover's fixed height). */
export function useRowWindow(
  listRef: RefObject<HTMLElement | null>,
  total: number,
  relayout: unknown,
  rowHeight = ROW_HEIGHT,
  viewPx = FALLBACK_PX,
) {
  const [scroll, setScroll] = useState({ top: 0, height: 0 });
  const overscan = Math.ceil(OVERSCAN_PX / rowHeight);
  const viewRows = Math.ceil((scroll.height > 0 ? scroll.height : viewPx) / rowHeight);
  const first = Math.max(0, Math.floor(scroll.top / rowHeight) - overscan);
  const last = Math.min(total, first + viewRows + 2 * overscan);
  useEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const update = () => setScroll({ top: el.scrollTop, height: el.clientHeight });
    update();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(update) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, [listRef, relayout]);
  // A scroll within the same row changes nothing drawn: it keeps the state, so nothing renders again.
  const onScroll = (ev: UIEvent<HTMLElement>) => {
    const top = ev.currentTarget.scrollTop, height = ev.currentTarget.clientHeight;
    setScroll((s) => (Math.floor(s.top / rowHeight) === Math.floor(top / rowHeight) && s.height === height ? s : { top, height }));
  };
  return { first, last, onScroll };
}
