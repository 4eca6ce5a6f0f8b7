import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { queryClient } from "@/lib/queryClient";
import { TooltipProvider } from "@/components/ui/controls";
import { useMetricsStore } from "@/stores/metrics";
import { useSessionsStore } from "@/stores/sessions";
import { GiB, metricsSample } from "@/test/metricsSample";
import { installScriptedCore } from "@/test/scriptedCore";
import { sessionSnapshot } from "@/test/snapshots";
import type { MetricsSample } from "@/types/ipc";
import { StatusBar } from "./StatusBar";

let core: ReturnType<typeof installScriptedCore>;
beforeEach(() => {
  core = installScriptedCore({ metrics_start: () => null });
  queryClient.clear();
  useSessionsStore.setState({ sessions: {}, order: [], activeSessionId: null });
  useMetricsStore.setState({ latest: {}, history: {}, errors: {} });
  useSessionsStore.getState().add(sessionSnapshot("s1"), "web");
});
afterEach(() => core.uninstall());

const show = () =>
  render(
    <QueryClientProvider client={queryClient}>
      <TooltipProvider>
        <StatusBar sessionId="s1" />
      </TooltipProvider>
    </QueryClientProvider>,
  );

const bar = () => screen.getByTestId("metrics-status");
const seg = (id: string) => screen.queryByTestId(`metrics-seg-${id}`);
const push = (s: MetricsSample) => act(() => useMetricsStore.getState().push("s1", s));

describe("the status bar's face", () => {
  it.each([
    ["reconnecting, even with a sample", () => {
      useMetricsStore.getState().push("s1", metricsSample());
      useSessionsStore.getState().setConnectionState("s1", "reconnecting");
    }, "connection", "Waiting for the network — this terminal stays open."],
    ["offline", () => useSessionsStore.getState().setConnectionState("s1", "offline"), "connection", "Disconnected. Reconnect to continue in this terminal."],
    ["failed before any sample", () => useMetricsStore.getState().setError("s1", "Session s1 is not connected."), "failed", "Telemetry failed: Session s1 is not connected.Retry"],
    ["an empty error counts as none", () => useMetricsStore.getState().setError("s1", ""), "collecting", "Collecting telemetry…"],
    ["nothing yet", () => {}, "collecting", "Collecting telemetry…"],
    ["a session the store does not know counts as live", () => useSessionsStore.getState().remove("s1"), "collecting", "Collecting telemetry…"],
    ["an error after a sample keeps the figures", () => {
      useMetricsStore.getState().push("s1", metricsSample());
      useMetricsStore.getState().setError("s1", "timed out");
    }, "segments", null],
  ] as const)("%s", (_name, arrange, state, text) => {
    act(arrange);
    show();
    expect(bar()).toHaveAttribute("data-state", state);
    if (text !== null) expect(bar()).toHaveTextContent(text);
    else expect(bar()).not.toHaveTextContent("timed out");
  });

  it("Retry shows the collecting face at once, starts with the core's defaults, and shows a new failure of the start", async () => {
    let refuse!: (e: unknown) => void;
    core.handlers.metrics_start = () => new Promise((_, reject) => (refuse = reject));
    act(() => useMetricsStore.getState().setError("s1", "df timed out"));
    show();
    await userEvent.setup().click(screen.getByTestId("metrics-retry"));
    expect(bar()).toHaveAttribute("data-state", "collecting");
    expect(core.of("metrics_start")).toEqual([{ sessionId: "s1", sudoPassword: null }]);
    await act(async () => refuse({ kind: "session_not_found", message: "Session s1 is not connected.", data: null }));
    expect(bar()).toHaveAttribute("data-state", "failed");
    expect(bar()).toHaveTextContent("Telemetry failed: Session s1 is not connected.");
  });

  it("a sample after a failure replaces the failure with the figures", () => {
    act(() => useMetricsStore.getState().setError("s1", "df timed out"));
    show();
    push(metricsSample());
    expect(bar()).toHaveAttribute("data-state", "segments");
    expect(useMetricsStore.getState().errors.s1).toBeUndefined();
  });
});

describe("the status bar's segments", () => {
  it("shows CPU, RAM, disk, network and uptime with their tooltips", () => {
    push(metricsSample({ cpu: { usagePercent: 42.6, cores: 4, loadAverage: [0.5, 0.25, 1.234] } }));
    show();
    expect(seg("cpu")).toHaveTextContent("CPU43%");
    expect(seg("cpu")).toHaveAttribute("title", "Load average 0.50 / 0.25 / 1.23 · 123 processes");
    expect(seg("ram")).toHaveTextContent("RAM2.0 GB / 8.0 GB");
    expect(seg("ram")).toHaveAttribute("title", "2.0 GB of 8.0 GB used");
    expect(seg("disk")).toHaveTextContent("Disk25.0 GB / 100.0 GB");
    expect(seg("net")).toHaveTextContent("Net↓ 2 KB/s↑ 512 B/s");
    expect(seg("net")).toHaveAttribute("title", "Total ↓ 10.0 GB · ↑ 1.0 GB");
    expect(seg("up")).toHaveTextContent("Up5d 3h");
    expect(seg("docker")).toBeNull();
    expect(seg("gpu-0")).toBeNull();
    expect(screen.getByTestId("metrics-history-open")).toHaveAttribute("title", "Open metrics history");
  });

  it("shows the disk mounted at / even when it is not the first, and lists every disk in the tooltip", () => {
    push(
      metricsSample({
        disks: [
          { filesystem: "/dev/sdb1", mountPoint: "/srv/my data", totalBytes: 10 * GiB, usedBytes: GiB },
          { filesystem: "/dev/sda1", mountPoint: "/", totalBytes: 100 * GiB, usedBytes: 90 * GiB },
        ],
      }),
    );
    show();
    expect(seg("disk")).toHaveTextContent("90.0 GB / 100.0 GB");
    expect(seg("disk")).toHaveAttribute("title", "/srv/my data — 1.0 GB / 10.0 GB\n/ — 90.0 GB / 100.0 GB");
    expect(seg("disk")!.querySelector(".k-meter-fill")).toHaveClass("k-tone-danger");
  });

  it("leaves out the disk without disks, and adds swap, GPUs and Docker when the sample has them", () => {
    push(
      metricsSample({
        disks: [],
        memory: { totalBytes: 8 * GiB, usedBytes: 2 * GiB, availableBytes: 6 * GiB, swapTotalBytes: 4 * GiB, swapUsedBytes: GiB },
        gpus: [
          { name: "A100", utilizationPercent: 37, memoryUsedBytes: GiB, memoryTotalBytes: 16 * GiB, temperatureCelsius: 48 },
          { name: "T4", utilizationPercent: null, memoryUsedBytes: 0, memoryTotalBytes: 0, temperatureCelsius: null },
        ],
        docker: { running: 3, total: 5, images: 12 },
      }),
    );
    show();
    expect(seg("disk")).toBeNull();
    expect(seg("ram")).toHaveAttribute("title", "2.0 GB of 8.0 GB used · swap 1.0 GB / 4.0 GB");
    expect(seg("gpu-0")).toHaveTextContent("GPU37% · 1.0 GB");
    expect(seg("gpu-0")).toHaveAttribute("title", "A100 · 48°C");
    expect(seg("gpu-1")).toHaveTextContent("GPU0% · 0 B");
    expect(seg("gpu-1")).toHaveAttribute("title", "T4");
    expect(seg("docker")).toHaveTextContent("Docker3/5");
    expect(seg("docker")).toHaveAttribute("title", "3 running · 5 containers · 12 images");
  });

  it("draws the CPU sparkline once two samples exist, from the last sixty", () => {
    push(metricsSample());
    show();
    expect(screen.getByTestId("metrics-cpu-spark").querySelector("path")).toBeNull();
    for (let i = 0; i < 61; i++) push(metricsSample({ cpu: { usagePercent: i, cores: 1, loadAverage: [0, 0, 0] } }));
    expect(useMetricsStore.getState().history.s1).toHaveLength(60);
    expect(useMetricsStore.getState().history.s1![0]!.cpu.usagePercent).toBe(1);
    expect(screen.getByTestId("metrics-cpu-spark").querySelector("path")).not.toBeNull();
    expect(seg("cpu")).toHaveTextContent("60%");
  });

  it("the History button opens the dialog for the session", async () => {
    core.handlers.metrics_history = () => [];
    push(metricsSample());
    show();
    await userEvent.setup().click(screen.getByTestId("metrics-history-open"));
    const dialog = await screen.findByTestId("metrics-history");
    expect(within(dialog).getByText("Metrics history")).toBeInTheDocument();
    expect(core.of("metrics_history")).toEqual([{ sessionId: "s1", hours: 24, limit: 720 }]);
  });
});
