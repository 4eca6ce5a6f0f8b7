import { describe, expect, it } from "vitest";
import { layoutContains, leaf, removeFromLayout, replaceLeaf, splitAt, type TerminalLayout } from "@/stores/layout";

const h = (first: TerminalLayout, second: TerminalLayout, ratio = 50): TerminalLayout => ({ kind: "split", orientation: "horizontal", first, second, ratio });
const tree = h(leaf("a"), h(leaf("b"), leaf("c"), 30), 60);

describe("terminal layout", () => {
  it("finds leaves anywhere in the tree", () => {
    expect(["a", "b", "c", "d"].map((id) => layoutContains(tree, id))).toEqual([true, true, true, false]);
    expect(layoutContains(null, "a")).toBe(false);
  });

  it.each([
    ["b", h(leaf("a"), leaf("c"), 60)],
    ["a", h(leaf("b"), leaf("c"), 30)],
    ["x", tree],
  ])("removing %s collapses its parent split", (id, expected) => {
    expect(removeFromLayout(tree, id)).toEqual(expected);
  });

  it("removing the last leaf leaves no layout", () => {
    expect(removeFromLayout(leaf("a"), "a")).toBeNull();
    expect(removeFromLayout(null, "a")).toBeNull();
  });

  it("replaces a leaf and splits at a nested target at half", () => {
    expect(replaceLeaf(tree, "c", "z")).toEqual(h(leaf("a"), h(leaf("b"), leaf("z"), 30), 60));
    expect(splitAt(tree, "b", "n", "vertical")).toEqual(
      h(leaf("a"), h({ kind: "split", orientation: "vertical", first: leaf("b"), second: leaf("n"), ratio: 50 }, leaf("c"), 30), 60),
    );
    expect(splitAt(tree, "missing", "n", "vertical")).toBe(tree);
  });
});
