import { applyLineSlice, applySearchReplace, lineDiff, type DiffRow } from "./diff";

const numbered = (n: number, from = 1) => Array.from({ length: n }, (_, k) => `line ${k + from}`);
const text = (lines: string[]) => lines.join("\n") + "\n";
const kinds = (rows: DiffRow[]) => rows.map((r) => (r.type === "skip" ? `skip${r.count}` : r.type)).join(" ");

describe("lineDiff", () => {
  it("shows one edited line of a long file with 3 context rows and skip rows, numbered on both sides", () => {
    const before = numbered(1000);
    const after = [...before];
    after[499] = "changed";
    const rows = lineDiff(text(before), text(after));
    expect(kinds(rows)).toBe("skip496 eq eq eq del add eq eq eq skip497");
    expect(rows[1]).toEqual({ type: "eq", text: "line 497", oldNo: 497, newNo: 497 });
    expect(rows[4]).toEqual({ type: "del", text: "line 500", oldNo: 500 });
    expect(rows[5]).toEqual({ type: "add", text: "changed", newNo: 500 });
    expect(rows[6]).toEqual({ type: "eq", text: "line 501", oldNo: 501, newNo: 501 });
  });

  it("keeps line numbers apart after an insertion, and merges nearby changes into one window", () => {
    const before = numbered(20);
    const after = [...before.slice(0, 5), "new a", "new b", ...before.slice(5, 8), "line 8b", ...before.slice(9)];
    const rows = lineDiff(text(before), text(after));
    expect(kinds(rows)).toBe("skip2 eq eq eq add add eq eq eq del add eq eq eq skip8");
    expect(rows.at(-2)).toEqual({ type: "eq", text: "line 12", oldNo: 12, newNo: 14 });
  });

  it("prefers deletions before additions on ties and ends with leftovers deleted, then added", () => {
    expect(lineDiff("a\nb\n", "c\nd\n")).toEqual([
      { type: "del", text: "a", oldNo: 1 },
      { type: "del", text: "b", oldNo: 2 },
      { type: "add", text: "c", newNo: 1 },
      { type: "add", text: "d", newNo: 2 },
    ]);
    expect(kinds(lineDiff("x\na\ny", "a\nz"))).toBe("del eq del add");
  });

  it("beyond 800 × 800 changed lines deletes every old middle line and adds every new one", () => {
    // The first and last lines differ, so nothing is stripped and the middle is the whole file.
    const wrap = (n: number, head: string, tail: string) => text([head, ...numbered(n), tail]);
    const rows = lineDiff(wrap(799, "x", "y"), wrap(799, "p", "q"));
    expect(rows.filter((r) => r.type === "del")).toHaveLength(801);
    expect(rows.filter((r) => r.type === "add")).toHaveLength(801);
    expect(rows.findIndex((r) => r.type === "add")).toBeGreaterThan(rows.findLastIndex((r) => r.type === "del"));

    // At exactly 800 × 800 the common lines are found.
    const small = lineDiff(wrap(798, "x", "y"), wrap(798, "p", "q"));
    expect(kinds(small)).toBe("del add eq eq eq skip792 eq eq eq del add");
  });

  it("reads texts as lines: no lines in an empty text, a final line break adds none", () => {
    expect(lineDiff("", "a\nb")).toEqual([
      { type: "add", text: "a", newNo: 1 },
      { type: "add", text: "b", newNo: 2 },
    ]);
    expect(lineDiff("a\nb", "a\nb\n")).toEqual([
      { type: "eq", text: "a", oldNo: 1, newNo: 1 },
      { type: "eq", text: "b", oldNo: 2, newNo: 2 },
    ]);
    expect(lineDiff(text(numbered(10)), text(numbered(10)))).toHaveLength(6);
    expect(lineDiff("", "")).toEqual([]);
  });
});

describe("applySearchReplace", () => {
  it.each([
    ["a b a", "a", "x", true, "x b x", 2],
    ["aaa", "aa", "b", true, "ba", 1],
    ["one two", "two", "2", false, "one 2", 1],
    ["one two", "three", "3", false, "one two", 0],
    ["price", "price", "$& $1 $$", false, "$& $1 $$", 1],
  ] as const)("%j: replace %j by %j (all: %s)", (source, search, replacement, all, next, count) => {
    expect(applySearchReplace(source, search, replacement, all)).toEqual({ next, count });
  });

  it("refuses an empty search and a snippet found twice without replaceAll", () => {
    expect(() => applySearchReplace("x", "", "y", false)).toThrow("oldString is required.");
    expect(() => applySearchReplace("ab ab", "ab", "c", false)).toThrow(
      "oldString matched more than once. Pass replaceAll or a larger unique snippet.",
    );
    expect(applySearchReplace("aXa", "aXa", "b", false).count).toBe(1);
  });
});

describe("applyLineSlice", () => {
  const log = numbered(1000).join("\n");

  it("windows the end of a long log and names the window in a footer", () => {
    const out = applyLineSlice(log, "-50:", "-200:");
    const [body, footer] = out.split("\n\n");
    expect(body!.split("\n")).toEqual(numbered(50, 951));
    expect(footer).toBe('…(lines 950:1000 of 1000; pass slice=":200" or slice="-200:" for another window)');
  });

  it.each([
    ["40:80", ":200", 40, 80],
    ["", ":200", 0, 200],
    ["  ", "-200:", 800, 1000],
    ["nonsense", ":200", 0, 200],
    [":-990", ":200", 0, 10],
    ["-5000:5000", ":200", 0, 200],
    ["100:300", ":200", 100, 300],
    ["300:", ":200", 300, 500],
  ])("slice %j (default %j) gives the lines %i up to %i, at most 200", (slice, fallback, start, end) => {
    const out = applyLineSlice(log, slice, fallback);
    const [body, footer] = out.split("\n\n");
    expect(body!.split("\n")).toEqual(numbered(end - start, start + 1).slice(0, 200));
    expect(footer).toContain(`(lines ${start}:${Math.min(end, start + 200)} of 1000;`);
  });

  it("returns a text that fits unchanged, and an empty window with its footer", () => {
    const short = numbered(150).join("\n") + "\n";
    expect(applyLineSlice(short, undefined, ":200")).toBe(short);
    expect(applyLineSlice("", "10:20", ":200")).toBe("");
    expect(applyLineSlice("a\nb", "5:1", ":200")).toBe('\n\n…(lines 2:2 of 2; pass slice=":200" or slice="-200:" for another window)');
    expect(applyLineSlice("a\nb", "x", "y")).toBe("a\nb");
  });
});
