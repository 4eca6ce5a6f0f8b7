// A pane's selection: the selected paths, the anchor of a range and the keyboard cursor.

import { useCallback, useEffect, useState } from "react";
import { applyArrowSelection, applyClickSelection } from "./logic";

export function usePaneSelection(paths: string[]) {
  const [selected, setSelected] = useState<Set<string>>(() => new Set());
  const [anchor, setAnchor] = useState<string | null>(null);
  const [cursor, setCursor] = useState<string | null>(null);

  const clearSelection = useCallback(() => {
    setSelected(new Set());
    setAnchor(null);
    setCursor(null);
  }, []);

  // A listing that lands somewhere else (the core resolved the path) keeps the pane's selection honest.
  useEffect(() => {
    setSelected((s) => {
      const keep = new Set([...s].filter((p) => paths.includes(p)));
      return keep.size === s.size ? s : keep;
    });
  }, [paths]);

  const click = (clicked: string, additive: boolean, range: boolean) => {
    const r = applyClickSelection(paths, selected, anchor, clicked, additive, range);
    setSelected(r.selected);
    setAnchor(r.anchor);
    setCursor(clicked);
  };

  /** Moves the cursor a row; answers the new cursor. */
  const arrow = (step: 1 | -1, extend: boolean): string | null => {
    const r = applyArrowSelection(paths, selected, anchor, cursor, step, extend);
    setSelected(r.selected);
    setAnchor(r.anchor);
    setCursor(r.cursor);
    return r.cursor;
  };

  /** Makes `paths` the selection with `at` as anchor and cursor (a drag's rows). */
  const take = (taken: string[], at: string) => {
    setSelected(new Set(taken));
    setAnchor(at);
    setCursor(at);
  };

  /** A right click: the row joins nothing, it becomes the selection unless already in it. */
  const point = (at: string) => {
    if (!selected.has(at)) {
      setSelected(new Set([at]));
      setAnchor(at);
    }
    setCursor(at);
  };

  const selectAll = () => setSelected(new Set(paths));

  return { selected, anchor, cursor, clearSelection, click, arrow, take, point, selectAll };
}
