import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { queryClient } from "@/lib/queryClient";
import { GiB } from "@/test/metricsSample";
import { installScriptedCore, type Handler } from "@/test/scriptedCore";
import type { HistoryPoint } from "@/types/ipc";
import { HistoryDialog } from "./HistoryDialog";

const point = (cpu: number, memUsed: number, diskUsed: number, over: Partial<HistoryPoint> = {}): HistoryPoint => ({
  timestamp: "2026-01-01T00:00:00+00:00",
  cpuPercent: cpu,
  memoryUsedBytes: memUsed,
  memoryTotalBytes: 8 * GiB,
  diskUsedBytes: diskUsed,
  diskTotalBytes: 100 * GiB,
  rxBytesPerSecond: 0,
  txBytesPerSecond: 0,
  load1: 0.5,
  dockerRunning: null,
  ...over,
});

let core: ReturnType<typeof installScriptedCore>;
const withHistory = (h: Handler) => (core = installScriptedCore({ metrics_history: h }));
beforeEach(() => queryClient.clear());
afterEach(() => core.uninstall());

function Host({ initiallyOpen }: { initiallyOpen: boolean }) {
  return (
    <QueryClientProvider client={queryClient}>
      <HistoryDialog sessionId="s1" open={initiallyOpen} onOpenChange={() => {}} />
    </QueryClientProvider>
  );
}

const body = () => screen.getByTestId("metrics-history-body");

describe("the history dialog", () => {
  it("fetches nothing while closed, then the 24-hour window, and each window the user picks", async () => {
    withHistory((a) => [point(a.hours as number, GiB, GiB)]);
    const view = render(<Host initiallyOpen={false} />);
    expect(core.of("metrics_history")).toEqual([]);
    view.rerender(<Host initiallyOpen />);
    expect(screen.getByText("Local SQLite samples (≈30s resolution, 30-day retention).")).toBeInTheDocument();
    expect(await screen.findByTestId("metrics-history-count")).toHaveTextContent("1 samples in range");
    expect(screen.getByRole("radio", { name: "24 hours" })).toBeChecked();
    const user = userEvent.setup();
    for (const label of ["6 hours", "3 days", "7 days"]) await user.click(screen.getByRole("radio", { name: label }));
    // Each row's CPU is the hours it was asked for, so the chart shows which window it came from.
    await screen.findByText("168%");
    expect(core.of("metrics_history")).toEqual([24, 6, 72, 168].map((hours) => ({ sessionId: "s1", hours, limit: 720 })));
  });

  it("charts CPU, RAM and disk over the rows and details the last row", async () => {
    withHistory(() => [point(10, GiB, 10 * GiB), point(20, 2 * GiB, 20 * GiB), point(37.4, 4 * GiB, 50 * GiB, { memoryTotalBytes: 0 })]);
    render(<Host initiallyOpen />);
    expect(await screen.findByTestId("metrics-history-count")).toHaveTextContent("3 samples in range");
    expect(screen.getByTestId("metrics-history-cpu")).toHaveTextContent("CPU37%");
    expect(screen.getByTestId("metrics-history-ram")).toHaveTextContent("RAM4.0 GB / 0 B");
    expect(screen.getByTestId("metrics-history-disk")).toHaveTextContent("Disk50.0 GB / 100.0 GB");
    const ram = screen.getByTestId("metrics-history-ram").querySelector("svg")!;
    expect(ram).toHaveAttribute("width", "280");
    // A row whose total is 0 is drawn at 0, not as a division by zero.
    expect(ram.querySelector("path")!.getAttribute("d")).toMatch(/L280\.00,35\.50 L/);
  });

  it.each([
    ["no rows", () => [], "No samples yet", "Keep a session connected for a minute to start collecting history."],
    ["a failed read", () => {
      throw { kind: "session_not_found", message: "Session s1 is not connected.", data: null };
    }, "History unavailable", "Session s1 is not connected."],
  ] as const)("shows an empty state for %s, asked once", async (_name, handler, title, detail) => {
    withHistory(handler);
    render(<Host initiallyOpen />);
    expect(await screen.findByText(title)).toBeInTheDocument();
    expect(screen.getByText(detail)).toBeInTheDocument();
    expect(core.of("metrics_history")).toHaveLength(1);
  });

  it("shows a spinner while the read runs", async () => {
    let answer!: (rows: HistoryPoint[]) => void;
    withHistory(() => new Promise((r) => (answer = r)));
    render(<Host initiallyOpen />);
    expect(body()).toHaveAttribute("data-state", "loading");
    act(() => answer([point(1, 1, 1)]));
    expect(await screen.findByTestId("metrics-history-count")).toHaveTextContent("1 samples in range");
    expect(body()).toHaveAttribute("data-state", "ready");
  });
});
