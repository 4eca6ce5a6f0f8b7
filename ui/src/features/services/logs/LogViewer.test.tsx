import { describe, expect, it } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { parseAppended, parseLogText, RESTART_SENTINEL } from "./logs";
import { LogViewer } from "./LogViewer";

const cellsOf = (row: HTMLElement) => within(row).getAllByRole("cell").map((c) => c.textContent);

describe("LogViewer", () => {
  it("shows (empty) for a text of blank lines", () => {
    render(<LogViewer text={"\n  \n"} />);
    expect(screen.getByTestId("log-viewer")).toHaveTextContent("(empty)");
  });

  it("draws time and source columns only when some row has them, with a dash where a row has none", () => {
    const { rerender } = render(<LogViewer text={"plain one\nplain two"} />);
    expect(screen.getAllByTestId("log-row").map(cellsOf)).toEqual([["plain one"], ["plain two"]]);

    rerender(<LogViewer text={`2026-08-15T11:05:39Z web1 nginx[812]: started\nstack frame\n${RESTART_SENTINEL}`} />);
    const [stamped, bare] = screen.getAllByTestId("log-row");
    const cells = cellsOf(stamped!);
    expect(cells).toHaveLength(3);
    expect(cells[0]).not.toBe("—");
    expect(cells.slice(1)).toEqual(["nginx[812]", "started"]);
    expect(within(stamped!).getByTitle("nginx[812]")).toBeInTheDocument();
    expect(cellsOf(bare!)).toEqual(["—", "—", "stack frame"]);
    const marker = screen.getByTestId("log-marker");
    expect(marker).toHaveTextContent("Service restarted");
    expect(within(marker).getByRole("cell")).toHaveAttribute("aria-colspan", "3");
  });

  it("shows a time stamp the date parser rejects as it stood", () => {
    render(<LogViewer text={"Feb 31 25:61:00 web1 cron: never"} />);
    expect(cellsOf(screen.getByTestId("log-row"))[0]).toBe("Feb 31 25:61:00");
  });
});

describe("LogViewer's follow mode", () => {
  // jsdom lays nothing out: the box reports the heights a 100 px box over `content` px of rows would.
  function box(content: number) {
    const el = screen.getByTestId("log-viewer");
    Object.defineProperty(el, "clientHeight", { configurable: true, value: 100 });
    Object.defineProperty(el, "scrollHeight", { configurable: true, value: content });
    return el;
  }
  const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i}`).join("\n");

  it.each([
    // distance from the bottom after the user's scroll, and whether new lines pull the view down
    [0, true],
    [39, true],
    [40, false],
    [300, false],
  ])("a user %i px from the bottom follows: %s", (distance, follows) => {
    const { rerender } = render(<LogViewer text={lines(10)} />);
    let el = box(1000);
    el.scrollTop = 900 - distance;
    fireEvent.scroll(el);
    rerender(<LogViewer text={lines(12)} />);
    el = box(1200);
    rerender(<LogViewer text={lines(13)} />);
    expect(el.scrollTop).toBe(follows ? 1200 : 900 - distance);
  });

  it("starts following, and scrolling back to the bottom resumes following", () => {
    const { rerender } = render(<LogViewer text={lines(1)} />);
    let el = box(1000);
    rerender(<LogViewer text={lines(2)} />);
    expect(el.scrollTop).toBe(1000);

    el.scrollTop = 200;
    fireEvent.scroll(el);
    rerender(<LogViewer text={lines(3)} />);
    expect(el.scrollTop).toBe(200);

    el = box(1100);
    el.scrollTop = 1000;
    fireEvent.scroll(el);
    rerender(<LogViewer text={lines(4)} />);
    expect(el.scrollTop).toBe(1100);
  });
});

describe("parsing only what a refresh appended", () => {
  it.each([
    ["whole lines after the old text", "a: one\nb: two", "a: one\nb: two\nc: three"],
    ["CRLF after the old text", "a: one", "a: one\r\nc: three\r\n"],
    ["the old last line continued (not a new line)", "a: one\nb: tw", "a: one\nb: two\nc: three"],
    ["a rotated text", "a: one\nb: two", "x: new\ny: lines"],
    ["a restart divider appended", "a: one", `a: one\n${RESTART_SENTINEL}\nb: two`],
  ])("%s gives the rows of a full parse", (_case, before, after) => {
    const first = { text: before, rows: parseLogText(before) };
    expect(parseAppended(first, after)).toEqual(parseLogText(after));
  });
});
