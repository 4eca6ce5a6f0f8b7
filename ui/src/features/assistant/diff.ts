// Line diffs for the assistant's write previews, the search and replace of its edit tool, and the
// line windows that keep long tool outputs short for the model.

export type DiffRow =
  | { type: "eq"; text: string; oldNo: number; newNo: number }
  | { type: "del"; text: string; oldNo: number }
  | { type: "add"; text: string; newNo: number }
  | { type: "skip"; count: number };

/** The full comparison of the changed middle runs only up to this many cells (800 × 800). */
export const DIFF_CELL_LIMIT = 640_000;
export const DIFF_CONTEXT = 3;

const splitLines = (text: string): string[] => {
  if (text === "") return [];
  const lines = text.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return lines;
};

type Op = { type: "eq" | "del" | "add"; text: string };

/** The longest common subsequence of the middle by a full table, walked from the front. */
function middleOps(a: string[], b: string[]): Op[] {
  const n = a.length;
  const m = b.length;
  if (n * m > DIFF_CELL_LIMIT) {
    return [...a.map((text): Op => ({ type: "del", text })), ...b.map((text): Op => ({ type: "add", text }))];
  }
  // lcs[i][j]: the common subsequence length of a[i..] and b[j..], one flat row-major table.
  const w = m + 1;
  const lcs = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      lcs[i * w + j] = a[i] === b[j] ? lcs[(i + 1) * w + j + 1]! + 1 : Math.max(lcs[(i + 1) * w + j]!, lcs[i * w + j + 1]!);
    }
  }
  const ops: Op[] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (a[i] === b[j]) {
      ops.push({ type: "eq", text: a[i]! });
      i++;
      j++;
    } else if (lcs[(i + 1) * w + j]! >= lcs[i * w + j + 1]!) {
      ops.push({ type: "del", text: a[i++]! });
    } else {
      ops.push({ type: "add", text: b[j++]! });
    }
  }
  while (i < n) ops.push({ type: "del", text: a[i++]! });
  while (j < m) ops.push({ type: "add", text: b[j++]! });
  return ops;
}

/** Rows of every change with 3 unchanged lines around it; other unchanged runs become skip rows. */
export function lineDiff(before: string, after: string): DiffRow[] {
  const a = splitLines(before);
  const b = splitLines(after);
  let prefix = 0;
  while (prefix < a.length && prefix < b.length && a[prefix] === b[prefix]) prefix++;
  let suffix = 0;
  while (suffix < a.length - prefix && suffix < b.length - prefix && a[a.length - 1 - suffix] === b[b.length - 1 - suffix]) suffix++;

  const rows: DiffRow[] = [];
  for (let k = 0; k < prefix; k++) rows.push({ type: "eq", text: a[k]!, oldNo: k + 1, newNo: k + 1 });
  let oldNo = prefix;
  let newNo = prefix;
  for (const op of middleOps(a.slice(prefix, a.length - suffix), b.slice(prefix, b.length - suffix))) {
    if (op.type === "eq") rows.push({ type: "eq", text: op.text, oldNo: ++oldNo, newNo: ++newNo });
    else if (op.type === "del") rows.push({ type: "del", text: op.text, oldNo: ++oldNo });
    else rows.push({ type: "add", text: op.text, newNo: ++newNo });
  }
  for (let k = 0; k < suffix; k++) {
    rows.push({ type: "eq", text: a[a.length - suffix + k]!, oldNo: ++oldNo, newNo: ++newNo });
  }
  return compact(rows);
}

function compact(rows: DiffRow[]): DiffRow[] {
  const changed = rows.map((r) => r.type !== "eq");
  if (!changed.includes(true)) return rows.slice(0, 6);
  const keep = new Array<boolean>(rows.length).fill(false);
  rows.forEach((_, k) => {
    if (!changed[k]) return;
    for (let d = Math.max(0, k - DIFF_CONTEXT); d <= Math.min(rows.length - 1, k + DIFF_CONTEXT); d++) keep[d] = true;
  });
  const out: DiffRow[] = [];
  let skipped = 0;
  rows.forEach((row, k) => {
    if (keep[k]) {
      if (skipped) out.push({ type: "skip", count: skipped });
      skipped = 0;
      out.push(row);
    } else skipped++;
  });
  if (skipped) out.push({ type: "skip", count: skipped });
  return out;
}

/**
 * Replaces the search text: every occurrence with `replaceAll`, else exactly one. The
 * replacement is taken literally (no "$&" patterns), as the model wrote it.
 */
export function applySearchReplace(source: string, search: string, replacement: string, replaceAll: boolean): { next: string; count: number } {
  if (search === "") throw new Error("oldString is required.");
  const first = source.indexOf(search);
  if (first < 0) return { next: source, count: 0 };
  if (replaceAll) {
    const parts = source.split(search);
    return { next: parts.join(replacement), count: parts.length - 1 };
  }
  if (source.indexOf(search, first + search.length) >= 0) {
    throw new Error("oldString matched more than once. Pass replaceAll or a larger unique snippet.");
  }
  return { next: source.slice(0, first) + replacement + source.slice(first + search.length), count: 1 };
}

export const MAX_WINDOW_LINES = 200;

function parseSlice(slice: string): { start: number | null; end: number | null } | null {
  const m = /^\s*(-?\d+)?\s*:\s*(-?\d+)?\s*$/.exec(slice);
  if (!m) return null;
  return { start: m[1] === undefined ? null : Number(m[1]), end: m[2] === undefined ? null : Number(m[2]) };
}

/**
 * A window of lines ("40:80", ":200", "-200:"; negative counts back from the end), at most 200
 * lines, with a footer that tells the model how to ask for another window.
 */
export function applyLineSlice(text: string, slice: string | null | undefined, fallback: string): string {
  const parsed = (slice && slice.trim() ? parseSlice(slice) : null) ?? parseSlice(fallback);
  if (!parsed || text === "") return text;
  const lines = text.split("\n");
  const total = lines.length;
  const resolve = (v: number | null, dflt: number) => (v === null ? dflt : v < 0 ? Math.max(0, total + v) : Math.min(v, total));
  const start = resolve(parsed.start, 0);
  const end = resolve(parsed.end, total);
  const window = start < end ? lines.slice(start, Math.min(end, start + MAX_WINDOW_LINES)) : [];
  if (start === 0 && window.length === total) return text;
  const shownEnd = start + window.length;
  return `${window.join("\n")}\n\n…(lines ${start}:${shownEnd} of ${total}; pass slice=":200" or slice="-200:" for another window)`;
}
