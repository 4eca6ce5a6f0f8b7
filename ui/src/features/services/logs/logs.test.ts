import { describe, expect, it } from "vitest";
import { formatLogTimestamp, journalWithRestart, mergeLogSnapshot, parseLogText, RESTART_SENTINEL } from "./logs";

describe("parseLogText", () => {
  it.each([
    // journalctl -o short-iso: the unit with its pid is the source
    ["2026-08-15T11:05:39+0000 web1 nginx[812]: started", "2026-08-15T11:05:39+0000", "nginx[812]", "started"],
    // no ": " after the host name: the host name is the source
    ["2026-08-15T11:05:39Z web1 kernel booted fine", "2026-08-15T11:05:39Z", "web1", "kernel booted fine"],
    // an empty part before ": " falls back to the word after the time stamp
    ["2026-08-15T11:05:39.120Z web1 : odd", "2026-08-15T11:05:39.120Z", "web1", "odd"],
    // syslog: the host name is never shown
    ["Aug 15 11:05:39 web1 cron: job done", "Aug 15 11:05:39", "cron", "job done"],
    ["Aug  5 11:05:39 web1 systemd started the thing", "Aug  5 11:05:39", "systemd", "systemd started the thing"],
    // bracketed: the pid is dropped, the level is the source
    ["[2026-08-15 11:05:39 +0000] [24] [INFO] gunicorn started", "2026-08-15 11:05:39 +0000", "INFO", "gunicorn started"],
    ["[2026-08-15T11:05:39,123Z] worker ready", "2026-08-15T11:05:39,123Z", null, "worker ready"],
    ["[2026-08-15 11:05:39] [24] [INFO]", "2026-08-15 11:05:39", "INFO", "[2026-08-15 11:05:39] [24] [INFO]"],
    // level first: the source never comes from the message's own colon
    ["WARNING 2026-08-15 11:14:21,049 django.request Unauthorized: /x", "2026-08-15 11:14:21,049", "WARNING django.request", "Unauthorized: /x"],
    // docker --timestamps with a one-word message
    ["2026-08-15T11:05:39.123456789Z ready", "2026-08-15T11:05:39.123456789Z", null, "ready"],
    // spaced date without a source
    ["2026-08-15 11:05:39,5 +02:00 listening on :80", "2026-08-15 11:05:39,5 +02:00", null, "listening on :80"],
    // anything else is kept whole, leading blanks included
    ["  at Object.<anonymous> (/app/x.js:1:1)", null, null, "  at Object.<anonymous> (/app/x.js:1:1)"],
    ["aug 15 11:05:39 web1 cron: lower-case month", null, null, "aug 15 11:05:39 web1 cron: lower-case month"],
  ])("%s", (line, timestamp, source, message) => {
    expect(parseLogText(line)).toEqual([{ timestamp, source, message, kind: "line" }]);
  });

  it("takes an ISO line with two words after the stamp by the first shape, so its first word is the source", () => {
    expect(parseLogText("2026-08-15T11:05:39Z GET /health 200")[0]).toMatchObject({ source: "GET", message: "/health 200" });
  });

  it("skips blank lines, splits at CRLF and turns the sentinel, even with blanks around it, into a divider", () => {
    const rows = parseLogText(`one\r\n\r\n   \n  ${RESTART_SENTINEL} \t\ntwo\r\n`);
    expect(rows.map((r) => [r.kind, r.message])).toEqual([
      ["line", "one"],
      ["marker", "Service restarted"],
      ["line", "two"],
    ]);
    expect(rows[1]).toMatchObject({ timestamp: null, source: null });
    expect(parseLogText("\n  \r\n\t\n")).toEqual([]);
  });
});

describe("formatLogTimestamp", () => {
  // Node's parser stands in here; the window test reads the web view's.
  it.each([
    ["2026-08-15T11:05:39+0000", "2026-08-15T11:05:39Z"],
    ["2026-08-15 11:05:39,049 +0200", "2026-08-15T09:05:39.049Z"],
    ["2026-08-15T11:05:39.5-03:30", "2026-08-15T14:35:39.500Z"],
  ])("shows %s as the moment %s in local time, without year or milliseconds", (stamp, iso) => {
    const expected = new Date(iso).toLocaleString(undefined, {
      month: "short", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23",
    });
    expect(formatLogTimestamp(stamp)).toBe(expected);
    expect(expected).not.toMatch(/2026/);
  });

  it.each([[null, ""], ["", ""], ["not a time", "not a time"], ["2026-13-45 99:00:00", "2026-13-45 99:00:00"]])(
    "gives %j back as %j",
    (stamp, shown) => expect(formatLogTimestamp(stamp)).toBe(shown),
  );
});

describe("journalWithRestart", () => {
  it("keeps the old lines, adds the divider and only the lines the old journal did not hold", () => {
    const before = "a\n\nb\nc\n";
    const after = "b\nc\nd\n  \ne";
    expect(journalWithRestart(before, after)).toBe(["a", "b", "c", RESTART_SENTINEL, "d", "e"].join("\n"));
    expect(journalWithRestart("a", "a")).toBe(`a\n${RESTART_SENTINEL}`);
  });
});

describe("mergeLogSnapshot", () => {
  it.each([
    ["empty tail keeps the text", "a\nb", "", "a\nb"],
    ["nothing shown takes the tail", "", "a\nb", "a\nb"],
    ["identical tail", "a\nb\nc", "a\nb\nc", "a\nb\nc"],
    ["tail ending at the last shown line", "a\nb\nc\n", "b\nc", "a\nb\nc\n"],
    ["tail ending in a line end adds no blank line", "a\nb\nc", "b\nc\n", "a\nb\nc"],
    ["blank last shown lines are skipped to find the anchor", "a\nb\n\n", "a\nb\nc\n", "a\nb\nc"],
    ["new lines after the anchor are appended", "a\nb\nc", "b\nc\nd\ne\n", "a\nb\nc\nd\ne"],
    // the newest shown line repeats in the tail: its last occurrence is the anchor
    ["repeated anchor line", "x\ntick", "tick\nnew1\ntick\nnew2", "x\ntick\nnew2"],
    ["repeated anchor line at the tail's end", "x\ntick", "tick\nnew1\ntick", "x\ntick"],
    // the newest shown line is gone from the tail, an older one is the anchor
    ["older anchor", "a\nb\nc", "a\nb\nz", "a\nb\nc\nz"],
    ["rotated log replaces the text", "a\nb\nc", "fresh1\nfresh2", "fresh1\nfresh2"],
  ])("%s", (_, previous, next, merged) => {
    expect(mergeLogSnapshot(previous, next)).toBe(merged);
  });

  it("looks for the anchor only among the last 80 shown lines", () => {
    const shown = ["anchor", ...Array.from({ length: 80 }, (_, i) => `old ${i}`)].join("\n");
    expect(mergeLogSnapshot(shown, "anchor\nnew")).toBe("anchor\nnew");
    const within = ["anchor", ...Array.from({ length: 79 }, (_, i) => `old ${i}`)].join("\n");
    expect(mergeLogSnapshot(within, "anchor\nnew")).toBe(`${within}\nnew`);
  });

  it("keeps the restart divider through later refreshes", () => {
    let shown = journalWithRestart("a\nb", "b\nc");
    shown = mergeLogSnapshot(shown, "b\nc\nd\n");
    shown = mergeLogSnapshot(shown, "c\nd\ne\n");
    expect(shown).toBe(["a", "b", RESTART_SENTINEL, "c", "d", "e"].join("\n"));
    expect(parseLogText(shown).filter((r) => r.kind === "marker")).toHaveLength(1);
  });
});
