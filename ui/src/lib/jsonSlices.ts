// JSON.stringify of a large value (a saved inventory of thousands of records) in stretches of the
// page's thread: large plain objects and arrays are written entry by entry, and the page gets its turn
// between stretches. The text is the one JSON.stringify gives.

import { slices, type SliceOptions } from "@/lib/tasks";

/** Containers with more entries than this are written entry by entry; smaller ones in one call. */
const SPLIT_ENTRIES = 64;

function isPlain(v: unknown): v is Record<string, unknown> {
  if (typeof v !== "object" || v === null || Array.isArray(v)) return false;
  const proto = Object.getPrototypeOf(v);
  return (proto === Object.prototype || proto === null) && typeof (v as { toJSON?: unknown }).toJSON !== "function";
}

/** JSON.stringify(value) (no replacer, no indent), given back to the page between stretches. */
export async function stringifyInSlices(value: unknown, options: SliceOptions = {}): Promise<string | undefined> {
  const sliceMs = options.sliceMs ?? 20;
  const slice = slices(sliceMs, options.yieldTo);
  // Only containers that hold something large are written entry by entry, and only those and the
  // turns go through a promise: the records themselves are written synchronously.
  const split = (v: unknown): boolean =>
    Array.isArray(v) ? v.length > SPLIT_ENTRIES || holdsLarge(v, 2) : isPlain(v) && (Object.keys(v).length > SPLIT_ENTRIES || holdsLarge(v, 2));
  const write = async (v: unknown): Promise<string | undefined> => {
    if (!split(v)) return JSON.stringify(v);
    const parts: string[] = [];
    const list = Array.isArray(v);
    const keys = list ? null : Object.keys(v as object);
    const n = list ? (v as unknown[]).length : keys!.length;
    for (let i = 0; i < n; i++) {
      const x = list ? (v as unknown[])[i] : (v as Record<string, unknown>)[keys![i]!];
      const text = split(x) ? await write(x) : JSON.stringify(x);
      // In a list an entry without a JSON form is null; in an object the field is left out.
      if (list) parts.push(text ?? "null");
      else if (text !== undefined) parts.push(`${JSON.stringify(keys![i])}:${text}`);
      if (slice.due()) await slice.turn();
    }
    return list ? `[${parts.join(",")}]` : `{${parts.join(",")}}`;
  };
  return write(value);
}

const isLarge = (v: unknown): boolean =>
  Array.isArray(v) ? v.length > SPLIT_ENTRIES : isPlain(v) && Object.keys(v).length > SPLIT_ENTRIES;

/** Whether a large container lies within `depth` levels below `v` (the inventory's maps sit two down). */
function holdsLarge(v: unknown[] | Record<string, unknown>, depth: number): boolean {
  for (const c of Array.isArray(v) ? v : Object.values(v)) {
    if (isLarge(c)) return true;
    if (depth > 1 && (Array.isArray(c) || isPlain(c)) && holdsLarge(c, depth - 1)) return true;
  }
  return false;
}
