// A large answer (a first sync's pull is megabytes) read in stretches of the page's thread: the text
// is cut at its records, the records are parsed and their keys renamed a batch at a time, and the page
// gets its turn between batches. The value is the one `keysToCamel(JSON.parse(text))` gives; a text
// the cutting does not understand is read in one go, so a bad answer fails exactly as it would there.

import { camelKey, isPassThrough, keysToCamel } from "./keys";
import { slices, type SliceOptions } from "@/lib/tasks";

/** The most text parsed in one JSON.parse call: a few milliseconds' worth. */
const BATCH_CHARS = 64 * 1024;

function skipSpace(t: string, i: number): number {
  for (; i < t.length; i++) {
    const c = t.charCodeAt(i);
    if (c !== 0x20 && c !== 0x0a && c !== 0x0d && c !== 0x09) break;
  }
  return i;
}

/** One past the closing quote of the string opening at `i`; -1 when it does not close. */
function stringEnd(t: string, i: number): number {
  let from = i + 1;
  for (;;) {
    const q = t.indexOf('"', from);
    if (q < 0) return -1;
    let slashes = 0;
    for (let b = q - 1; b > i && t.charCodeAt(b) === 0x5c; b--) slashes++;
    if (slashes % 2 === 0) return q + 1;
    from = q + 1;
  }
}

const STRUCTURE = /["[\]{}]/g;

/** One past the end of the value starting at `i`; -1 when the text ends first. Not a validation. */
function valueEnd(t: string, i: number): number {
  const c = t.charCodeAt(i);
  if (c === 0x22) return stringEnd(t, i);
  if (c === 0x7b || c === 0x5b) {
    let depth = 0;
    STRUCTURE.lastIndex = i;
    for (;;) {
      const m = STRUCTURE.exec(t);
      if (!m) return -1;
      const ch = t.charCodeAt(m.index);
      if (ch === 0x22) {
        const end = stringEnd(t, m.index);
        if (end < 0) return -1;
        STRUCTURE.lastIndex = end;
      } else if (ch === 0x7b || ch === 0x5b) {
        depth++;
      } else if (--depth === 0) {
        return m.index + 1;
      }
    }
  }
  // A number or a literal: up to the next delimiter.
  let j = i;
  for (; j < t.length; j++) {
    const d = t.charCodeAt(j);
    if (d === 0x2c || d === 0x5d || d === 0x7d || d === 0x20 || d === 0x0a || d === 0x0d || d === 0x09) break;
  }
  return j > i ? j : -1;
}

/** The text is not what the cutting expects; the caller reads it whole instead. */
class Uncut extends Error {}

function expect(t: string, i: number, code: number): number {
  if (t.charCodeAt(i) !== code) throw new Uncut();
  return i + 1;
}

/**
 * `keysToCamel(JSON.parse(text))`, with the page's thread given back between batches of records of
 * the top-level list, or of the lists the top-level object holds.
 */
export async function parseCamelInSlices(text: string, options: SliceOptions = {}): Promise<unknown> {
  const sliceMs = options.sliceMs ?? 40;
  const { pause: turn } = slices(sliceMs, options.yieldTo);

  /** The array opening at `i` read batch by batch into `out`; answers the index past it. */
  const readList = async (i: number, out: unknown[], convert: boolean): Promise<number> => {
    i = skipSpace(text, expect(text, i, 0x5b));
    if (text.charCodeAt(i) === 0x5d) return i + 1;
    for (;;) {
      const first = i;
      let last = i;
      let closed = false;
      // Whole elements up to the batch's size, with the commas between them.
      while (last - first < BATCH_CHARS) {
        const end = valueEnd(text, i);
        if (end < 0) throw new Uncut();
        last = end;
        i = skipSpace(text, end);
        const c = text.charCodeAt(i);
        if (c === 0x5d) {
          closed = true;
          break;
        }
        i = skipSpace(text, expect(text, i, 0x2c));
      }
      const batch = JSON.parse(`[${text.slice(first, last)}]`) as unknown[];
      for (const v of batch) out.push(convert ? keysToCamel(v) : v);
      await turn();
      if (closed) return i + 1;
    }
  };

  try {
    let i = skipSpace(text, 0);
    const open = text.charCodeAt(i);
    let value: unknown;
    if (open === 0x5b) {
      const out: unknown[] = [];
      i = await readList(i, out, true);
      value = out;
    } else if (open === 0x7b) {
      const out: Record<string, unknown> = {};
      i = skipSpace(text, i + 1);
      if (text.charCodeAt(i) === 0x7d) {
        i++;
      } else {
        for (;;) {
          const keyEnd = text.charCodeAt(i) === 0x22 ? stringEnd(text, i) : -1;
          if (keyEnd < 0) throw new Uncut();
          const k = JSON.parse(text.slice(i, keyEnd)) as string;
          i = skipSpace(text, expect(text, skipSpace(text, keyEnd), 0x3a));
          const pass = isPassThrough(k);
          let v: unknown;
          if (text.charCodeAt(i) === 0x5b) {
            const list: unknown[] = [];
            i = await readList(i, list, !pass);
            v = list;
          } else {
            const end = valueEnd(text, i);
            if (end < 0) throw new Uncut();
            const raw = JSON.parse(text.slice(i, end)) as unknown;
            v = pass ? raw : keysToCamel(raw);
            i = end;
          }
          out[camelKey(k)] = v;
          i = skipSpace(text, i);
          if (text.charCodeAt(i) === 0x7d) {
            i++;
            break;
          }
          i = skipSpace(text, expect(text, i, 0x2c));
        }
      }
      value = out;
    } else {
      throw new Uncut();
    }
    if (skipSpace(text, i) !== text.length) throw new Uncut();
    return value;
  } catch {
    // Not cut where expected, or a piece did not parse: the whole text as JSON.parse reads it, which
    // gives its value or its own error.
    return keysToCamel(JSON.parse(text));
  }
}
