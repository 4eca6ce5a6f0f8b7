// The split layout of a session's visible terminal panes: a binary tree whose
// leaves are terminal ids. Pure functions, so the sessions store and the
// terminal pane agree on one set of rules.

export type SplitOrientation = "horizontal" | "vertical";

export type TerminalLayout =
  | { kind: "leaf"; terminalId: string }
  | { kind: "split"; orientation: SplitOrientation; first: TerminalLayout; second: TerminalLayout; ratio: number };

export const leaf = (terminalId: string): TerminalLayout => ({ kind: "leaf", terminalId });

export function layoutContains(layout: TerminalLayout | null, id: string): boolean {
  if (!layout) return false;
  if (layout.kind === "leaf") return layout.terminalId === id;
  return layoutContains(layout.first, id) || layoutContains(layout.second, id);
}

/** The layout without the terminal's leaf; its parent split collapses into the sibling. */
export function removeFromLayout(layout: TerminalLayout | null, id: string): TerminalLayout | null {
  if (!layout) return null;
  if (layout.kind === "leaf") return layout.terminalId === id ? null : layout;
  const first = removeFromLayout(layout.first, id);
  const second = removeFromLayout(layout.second, id);
  if (!first) return second;
  if (!second) return first;
  return first === layout.first && second === layout.second ? layout : { ...layout, first, second };
}

export function replaceLeaf(layout: TerminalLayout, oldId: string, newId: string): TerminalLayout {
  if (layout.kind === "leaf") return layout.terminalId === oldId ? leaf(newId) : layout;
  const first = replaceLeaf(layout.first, oldId, newId);
  const second = replaceLeaf(layout.second, oldId, newId);
  return first === layout.first && second === layout.second ? layout : { ...layout, first, second };
}

/** The target's leaf becomes a half-and-half split of it and the new terminal. */
export function splitAt(layout: TerminalLayout, targetId: string, newId: string, orientation: SplitOrientation): TerminalLayout {
  if (layout.kind === "leaf") {
    return layout.terminalId === targetId ? { kind: "split", orientation, first: layout, second: leaf(newId), ratio: 50 } : layout;
  }
  const first = splitAt(layout.first, targetId, newId, orientation);
  const second = first === layout.first ? splitAt(layout.second, targetId, newId, orientation) : layout.second;
  return first === layout.first && second === layout.second ? layout : { ...layout, first, second };
}
