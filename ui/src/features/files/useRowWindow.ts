// Only the rows in view are drawn, so a folder of ten thousand entries (or a long transfer queue, or
// an inventory of thousands of servers) stays light. Rows share one height, or a list passes the top
// of each row (rows of several kinds, as the servers panel's headers and servers).

import { useEffect, useState, type RefObject, type UIEvent } from "react";
import { nextFrame } from "@/lib/tasks";

export const ROW_HEIGHT = 26;
/** The height drawn above and below the visible window, and the height assumed before the first layout
 * (in pixels, so that taller rows do not draw more of the list than short ones). */
const OVERSCAN_PX = 12 * ROW_HEIGHT;
const FALLBACK_PX = 40 * ROW_HEIGHT;

/** The row at a height of a list whose row i starts at `tops[i]` (`tops` ends with the list's height). */
export function rowAt(tops: readonly number[], px: number): number {
  let lo = 0;
  let hi = tops.length - 2;
  if (hi < 0) return 0;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (tops[mid]! <= px) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/**
 * `rowHeight`: every row's height, or the tops of the rows (`total` + 1 values, the last the list's
 * height). `viewPx`: the list's height before its first layout, for a list that knows it (a popover's
 * fixed height). `progressive`: the first drawing is spread over the opening's frames (see `useStage`).
 */
export function useRowWindow(
  listRef: RefObject<HTMLElement | null>,
  total: number,
  relayout: unknown,
  rowHeight: number | readonly number[] = ROW_HEIGHT,
  viewPx = FALLBACK_PX,
  progressive = false,
) {
  const [scroll, setScroll] = useState({ top: 0, height: 0 });
  const stage = useStage(progressive);
  const overscanPx = stage === "all" ? OVERSCAN_PX : 0;
  const view = scroll.height > 0 ? scroll.height : viewPx;
  let first: number;
  let last: number;
  let rowOf: (px: number) => number;
  if (typeof rowHeight === "number") {
    const overscan = Math.ceil(overscanPx / rowHeight);
    first = Math.max(0, Math.floor(scroll.top / rowHeight) - overscan);
    last = Math.min(total, first + Math.ceil(view / rowHeight) + 2 * overscan);
    rowOf = (px) => Math.floor(px / rowHeight);
  } else {
    rowOf = (px) => rowAt(rowHeight, px);
    first = Math.min(total, rowOf(Math.max(0, scroll.top - overscanPx)));
    last = Math.min(total, rowOf(scroll.top + view + overscanPx) + 1);
  }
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
    setScroll((s) => (rowOf(s.top) === rowOf(top) && s.height === height ? s : { top, height }));
  };
  if (stage === "none") last = first;
  return { first, last, onScroll };
}

/**
 * How much of the list a list that opens with its container (a popover) draws yet: nothing in the
 * opening's own frame (the container is still being placed, out of sight), the rows in view in the
 * next, the margins once those frames are done. Each frame then holds only part of what a first
 * opening costs, much of it code the page runs for the first time.
 */
type Stage = "none" | "view" | "all";
function useStage(progressive: boolean): Stage {
  const [stage, setStage] = useState<Stage>(progressive ? "none" : "all");
  useEffect(() => {
    if (stage === "all") return;
    let live = true;
    void nextFrame().then(() => {
      if (live) setStage(stage === "none" ? "view" : "all");
    });
    return () => {
      live = false;
    };
  }, [stage]);
  return stage;
}
