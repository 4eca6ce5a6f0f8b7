// Container logs and unit journals arrive from the core as plain text. These helpers split that text
// into rows (time stamp, source, message) for the log viewer, and fold the tail fetched every few
// seconds into the text already on screen, so an open log grows like a follow mode.

export interface ParsedLogLine {
  /** The time stamp exactly as it stood in the line. */
  timestamp: string | null;
  source: string | null;
  message: string;
  kind: "line" | "marker";
}

/** Written into a journal's text where a restart happened; shown as a divider. */
export const RESTART_SENTINEL = "__KAVRIN_RESTART__";
/** Within this distance of the bottom (in pixels) the viewer keeps following new lines. */
export const STICKY_BOTTOM_PX = 40;

const LINE_END = /\r?\n/;

const ISO = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})?)\s+(\S+)\s+(.+)$/;
const SYSLOG = /^([A-Z][a-z]{2}\s+\d{1,2}\s+\d{2}:\d{2}:\d{2})\s+(\S+)\s+(.+)$/;
const BRACKETED =
  /^\[(\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(?:[.,]\d+)?(?:\s*[+-]\d{2}:?\d{2}|Z)?)\]\s*(?:\[(\d+)\]\s*)?(?:\[([A-Za-z]+)\]\s*)?(.*)$/;
const LEVEL_FIRST =
  /^(DEBUG|INFO|WARNING|ERROR|CRITICAL|WARN|FATAL)\s+(\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(?:[.,]\d+)?)\s+(\S+)\s+(.*)$/;
const DOCKER = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:?\d{2})?)\s+(.*)$/;
const SPACED = /^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(?:[.,]\d+)?(?:\s*[+-]\d{2}:?\d{2})?)\s+(.*)$/;

const row = (timestamp: string | null, source: string | null, message: string): ParsedLogLine => ({
  timestamp,
  source,
  message,
  kind: "line",
});

/** "unit[pid]: text" names its source before the first ": "; otherwise the fallback is the source. */
function withSource(timestamp: string, rest: string, fallback: string): ParsedLogLine {
  const colon = rest.indexOf(": ");
  if (colon < 0) return row(timestamp, fallback, rest);
  return row(timestamp, rest.slice(0, colon) || fallback, rest.slice(colon + 2));
}

function parseLine(line: string): ParsedLogLine {
  let m: RegExpExecArray | null;
  if ((m = ISO.exec(line))) return withSource(m[1]!, m[3]!, m[2]!);
  // The host name of a syslog line is not shown: the program (the rest's first word) stands in.
  if ((m = SYSLOG.exec(line))) return withSource(m[1]!, m[3]!, m[3]!.split(/\s/, 1)[0]!);
  if ((m = BRACKETED.exec(line))) return row(m[1]!, m[3] ?? null, m[4] || line);
  if ((m = LEVEL_FIRST.exec(line))) return row(m[2]!, `${m[1]} ${m[3]}`, m[4] || line);
  if ((m = DOCKER.exec(line))) return row(m[1]!, null, m[2]!);
  if ((m = SPACED.exec(line))) return row(m[1]!, null, m[2]!);
  return row(null, null, line);
}

export function parseLogText(text: string): ParsedLogLine[] {
  const rows: ParsedLogLine[] = [];
  for (const line of text.split(LINE_END)) {
    const trimmed = line.trim();
    if (!trimmed) continue;
    if (trimmed === RESTART_SENTINEL) {
      rows.push({ timestamp: null, source: null, message: "Service restarted", kind: "marker" });
      continue;
    }
    rows.push(parseLine(line));
  }
  return rows;
}

/**
 * The rows of `text`, reusing those of the text parsed before when the new one only adds whole lines
 * after it (what a follow refresh does): lines are parsed one by one, so the old rows stand.
 */
export function parseAppended(before: { text: string; rows: ParsedLogLine[] }, text: string): ParsedLogLine[] {
  if (before.text !== "" && text.length > before.text.length && text.startsWith(before.text) && /^\r?\n/.test(text.slice(before.text.length))) {
    return [...before.rows, ...parseLogText(text.slice(before.text.length))];
  }
  return parseLogText(text);
}

/**
 * A named instant for the window bench to read. Only the newest of each name is kept, so a dialog left
 * open for hours does not fill the page's timeline.
 */
export function logMark(name: "kavrin:log-tail" | "kavrin:log-parse" | "kavrin:log-rows" | "kavrin:log-drawn"): void {
  performance.clearMarks?.(name);
  performance.mark?.(name);
}

const DISPLAY: Intl.DateTimeFormatOptions = {
  month: "short",
  day: "2-digit",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hourCycle: "h23",
};

// One formatter for every row: toLocaleString with options builds a new one on each call, which cost
// about a millisecond a row in WebKit (a 2 s refresh that appends 100 lines spent 100 ms on it).
let displayFormat: Intl.DateTimeFormat | undefined;

/** A time stamp in the user's locale and zone ("Aug 15, 11:05:39"); one the date parser rejects as it stood. */
export function formatLogTimestamp(value: string | null): string {
  if (!value) return "";
  const normal = value
    .trim()
    .replace(/^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2})/, "$1T$2")
    .replace(",", ".")
    .replace(/\s+([+-]\d{2}:?\d{2})$/, "$1")
    .replace(/([+-])(\d{2})(\d{2})$/, "$1$2:$3");
  const date = new Date(normal);
  if (Number.isNaN(date.getTime())) return value;
  displayFormat ??= new Intl.DateTimeFormat(undefined, DISPLAY);
  return displayFormat.format(date);
}

const nonBlankLines = (text: string) => text.split(LINE_END).filter((l) => l.trim() !== "");

/** The journal before a restart, the divider, then only the lines that appeared after it. */
export function journalWithRestart(before: string, after: string): string {
  const kept = nonBlankLines(before);
  const seen = new Set(kept);
  return [...kept, RESTART_SENTINEL, ...nonBlankLines(after).filter((l) => !seen.has(l))].join("\n");
}

/** How far back the merge looks for a line the fresh tail shares with the text on screen. */
const ANCHOR_LOOKBACK = 80;

const withoutTrailingBlanks = (lines: string[]) => {
  let end = lines.length;
  while (end > 0 && lines[end - 1]!.trim() === "") end--;
  return lines.slice(0, end);
};

/**
 * Folds a fresh tail into the text on screen: the tail's lines after the newest line both share are
 * appended. A tail that shares none of the last lines shown (a rotated or replaced log) replaces it.
 */
export function mergeLogSnapshot(previous: string, next: string): string {
  if (!next) return previous;
  if (!previous || previous === next) return next;
  const prev = previous.split(LINE_END);
  const fresh = next.split(LINE_END);
  const lastAt = new Map<string, number>();
  fresh.forEach((line, i) => lastAt.set(line, i));
  const stop = Math.max(0, prev.length - ANCHOR_LOOKBACK);
  for (let i = prev.length - 1; i >= stop; i--) {
    const line = prev[i]!;
    if (line.trim() === "") continue;
    const at = lastAt.get(line);
    if (at === undefined) continue;
    // A tail ending in a line end leaves a blank last line: that is not a new line, and appending it
    // every refresh would grow the text with blanks.
    const added = withoutTrailingBlanks(fresh.slice(at + 1));
    if (added.length === 0) return previous;
    return [...withoutTrailingBlanks(prev), ...added].join("\n");
  }
  return next;
}
