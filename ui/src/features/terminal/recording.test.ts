import { describe, expect, it } from "vitest";
import { castText, captureOutput, isRecording, proposedCastName, startRecording, stopRecording } from "./recording";

/** Reads a cast file the way an asciinema v2 player does: a header object, then [time, "o", text] events. */
function parseCast(text: string) {
  expect(text.endsWith("\n")).toBe(true);
  const [head, ...events] = text.slice(0, -1).split("\n").map((l) => JSON.parse(l));
  expect(head).toMatchObject({ version: 2, width: expect.any(Number), height: expect.any(Number), timestamp: expect.any(Number) });
  let last = 0;
  for (const e of events) {
    expect(e).toHaveLength(3);
    expect(e[1]).toBe("o");
    expect(typeof e[2]).toBe("string");
    expect(e[0]).toBeGreaterThanOrEqual(last);
    last = e[0];
  }
  return { head, events };
}

const enc = (s: string) => new TextEncoder().encode(s);

describe("recordings", () => {
  it("writes the header and one frame per chunk, times in seconds rounded to six places", () => {
    startRecording("s", "t1", { cols: 120, rows: 30 }, 1000);
    captureOutput("s", "t1", btoa("hi\r\n"), 2500);
    captureOutput("s", "t1", enc(""), 2600);
    captureOutput("s", "t1", enc("x"), 2600.0004);
    const text = stopRecording("s", "t1", 3000, 1_767_225_600_999)!;
    expect(text.split("\n")[0]).toBe(
      '{"version":2,"width":120,"height":30,"timestamp":1767225600,"env":{"TERM":"xterm-256color","SHELL":"/bin/bash"}}',
    );
    expect(text.split("\n")[1]).toBe('[1.5,"o","hi\\r\\n"]');
    const { events } = parseCast(text);
    expect(events).toEqual([
      [1.5, "o", "hi\r\n"],
      [1.6, "o", "x"],
    ]);
    expect(isRecording("s", "t1")).toBe(false);
    expect(stopRecording("s", "t1")).toBeNull();
  });

  it("keeps a character cut between two chunks whole, and flushes a cut one at the end", () => {
    const bytes = enc("é€");
    startRecording("s", "t2", { cols: 80, rows: 24 }, 0);
    captureOutput("s", "t2", bytes.slice(0, 1), 10);
    captureOutput("s", "t2", bytes.slice(1, 3), 20);
    captureOutput("s", "t2", bytes.slice(3), 30);
    captureOutput("s", "t2", bytes.slice(0, 1), 40);
    const { events } = parseCast(stopRecording("s", "t2", 50)!);
    expect(events.map((e) => e[2]).join("")).toBe("é€\uFFFD");
  });

  it("records only while started, and a restart replaces the running recording", () => {
    captureOutput("s", "t3", enc("before"), 0);
    startRecording("s", "t3", { cols: 80, rows: 24 }, 0);
    captureOutput("s", "t3", enc("lost"), 1);
    startRecording("s", "t3", { cols: 100, rows: 40 }, 100);
    captureOutput("s", "t3", enc("kept"), 200);
    const { head, events } = parseCast(stopRecording("s", "t3", 300)!);
    expect([head.width, head.height]).toEqual([100, 40]);
    expect(events).toEqual([[0.1, "o", "kept"]]);
  });

  it("an empty recording is just the header line", () => {
    expect(castText({ cols: 80, rows: 24, frames: [] }, 5)).toBe(
      '{"version":2,"width":80,"height":24,"timestamp":5,"env":{"TERM":"xterm-256color","SHELL":"/bin/bash"}}\n',
    );
  });

  it.each([
    ["root@web-1", "root_web-1-2026-03-04T05:06:07.cast"],
    ["a b@@c.d", "a_b_c.d-2026-03-04T05:06:07.cast"],
    ["müller@host", "müller_host-2026-03-04T05:06:07.cast"],
  ])("the proposed name for %s", (label, name) => {
    expect(proposedCastName(label, new Date("2026-03-04T05:06:07.890Z"))).toBe(name);
  });
});
