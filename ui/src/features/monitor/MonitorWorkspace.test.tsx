import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { queryClient } from "@/lib/queryClient";
import { useMetricsStore } from "@/stores/metrics";
import { GiB, metricsSample } from "@/test/metricsSample";
import { installScriptedCore } from "@/test/scriptedCore";
import { confirmation } from "@/test/serviceTabs";
import { PromptHost } from "@/components/ui/PromptHost";
import { usePromptsStore } from "@/stores/prompts";
import { toasts } from "@/test/toastMock";
import type { ProcessInfo } from "@/types/ipc";
import { MonitorWorkspace } from "./MonitorWorkspace";

vi.mock("sonner", () => import("@/test/toastMock"));
vi.mock("@/features/services/sudoPassword", () => ({ ensureSudoPasswordForSession: vi.fn(async () => "sudo-pw") }));

const proc = (pid: number, user: string, command: string, cpu = 1): ProcessInfo => ({
  pid,
  user,
  cpuPercent: cpu,
  memPercent: 0.25,
  state: "S",
  elapsed: "01:02:03",
  command,
});
const ROWS = [proc(1234, "www-data", "nginx: worker", 12.34), proc(88, "root", "/usr/sbin/sshd -D"), proc(501, "u12", "bash"), proc(7, "postgres", "postgres: writer")];

let core: ReturnType<typeof installScriptedCore>;
beforeEach(() => {
  toasts.length = 0;
  queryClient.clear();
  usePromptsStore.setState({ queue: [] });
  useMetricsStore.setState({ latest: {}, history: {}, errors: {} });
  core = installScriptedCore({
    process_list: (a) => (a.sort === "pid" ? [...ROWS].sort((x, y) => x.pid - y.pid) : ROWS),
    process_renice: () => null,
    process_signal: () => null,
  });
});
afterEach(() => core.uninstall());

const show = () =>
  render(
    <QueryClientProvider client={queryClient}>
      <MonitorWorkspace sessionId="s1" />
      <PromptHost />
    </QueryClientProvider>,
  );
const pids = () => screen.queryAllByTestId("process-row").map((r) => Number(r.dataset.pid));
const text = (id: string) => screen.getByTestId(id).textContent;
const rowOf = (pid: number) => screen.getAllByTestId("process-row").find((r) => r.dataset.pid === String(pid))!;

describe("the Monitor's gauges", () => {
  it("wait for the first sample", () => {
    show();
    expect(["cpu", "memory", "disk", "network"].map((g) => [text(`gauge-${g}-detail`), text(`gauge-${g}-sub`)])).toEqual([
      ["—", "Waiting for samples…"],
      ["—", "Waiting for samples…"],
      ["—", "No disks reported"],
      ["—", "Waiting for samples…"],
    ]);
  });

  it.each([
    [1, "1 core · load 0.50 / 0.25 / 1.23"],
    [2, "2 cores · load 0.50 / 0.25 / 1.23"],
    [0, "load 0.50 / 0.25 / 1.23"],
  ])("a server with %s cores reads %j", (cores, sub) => {
    act(() => useMetricsStore.getState().push("s1", metricsSample({ cpu: { usagePercent: 42.6, cores, loadAverage: [0.5, 0.25, 1.234] } })));
    show();
    expect(text("gauge-cpu-detail")).toBe("43%");
    expect(text("gauge-cpu-sub")).toBe(sub);
  });

  it("show memory, the first disk whatever its mount point, and the network without a meter", () => {
    const disks = [
      { filesystem: "/dev/sdb1", mountPoint: "/srv", totalBytes: 10 * GiB, usedBytes: GiB },
      { filesystem: "/dev/sda1", mountPoint: "/", totalBytes: 100 * GiB, usedBytes: 90 * GiB },
    ];
    act(() => useMetricsStore.getState().push("s1", metricsSample({ disks })));
    show();
    expect([text("gauge-memory-detail"), text("gauge-memory-sub")]).toEqual(["2.0 GB / 8.0 GB", "25%"]);
    expect([text("gauge-disk-detail"), text("gauge-disk-sub")]).toEqual(["1.0 GB / 10.0 GB", "/srv · 10%"]);
    expect([text("gauge-network-detail"), text("gauge-network-sub")]).toEqual(["↓ 2 KB/s↑ 512 B/s", "123 processes · up 5d 3h"]);
    expect(screen.getByTestId("gauge-network").querySelector(".k-meter")).toBeNull();
  });

  it("a sample without disks shows none and an empty disk meter", () => {
    act(() => useMetricsStore.getState().push("s1", metricsSample({ disks: [] })));
    show();
    expect([text("gauge-disk-detail"), text("gauge-disk-sub")]).toEqual(["—", "No disks reported"]);
    expect(screen.getByTestId("gauge-disk").querySelector<HTMLElement>(".k-meter-fill")!.style.width).toBe("0%");
  });
});

describe("the Monitor's process table", () => {
  it("lists the server's processes by CPU and filters them by command, user or pid", async () => {
    show();
    await screen.findAllByTestId("process-row");
    expect(core.of("process_list")).toEqual([{ sessionId: "s1", limit: 150, sort: "cpu" }]);
    expect(rowOf(1234)).toHaveTextContent("1234www-data12.30.3S01:02:03nginx: worker");
    expect(within(rowOf(88)).getByTitle("/usr/sbin/sshd -D")).toBeInTheDocument();
    const filter = screen.getByPlaceholderText("Filter by command, user, PID…");
    const user = userEvent.setup();
    for (const [needle, shown] of [
      ["12", [1234, 501]],
      ["  SSHD ", [88]],
      ["post", [7]],
      ["   ", [1234, 88, 501, 7]],
      ["nothing-matches", []],
    ] as const) {
      await user.clear(filter);
      await user.type(filter, needle);
      expect(pids(), `filter ${JSON.stringify(needle)}`).toEqual(shown);
    }
  });

  it("sorts on the server by the header clicked and shows an earlier sort's rows at once", async () => {
    show();
    await screen.findAllByTestId("process-row");
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "PID" }));
    await vi.waitFor(() => expect(pids()).toEqual([7, 88, 501, 1234]));
    expect(screen.getByRole("button", { name: "PID" })).toHaveClass("k-sort-active");
    expect(screen.getByRole("button", { name: "CPU %" })).not.toHaveClass("k-sort-active");
    await user.click(screen.getByRole("button", { name: "MEM %" }));
    await screen.findAllByTestId("process-row");
    await user.click(screen.getByRole("button", { name: "PID" }));
    expect(pids()).toEqual([7, 88, 501, 1234]);
    // The 3 s poll may add calls of the same sort in between on a slow run: count the changes of sort.
    const sorts = core.of("process_list").map((a) => a.sort);
    expect(sorts.filter((x, i) => i === 0 || x !== sorts[i - 1]).slice(0, 3)).toEqual(["cpu", "pid", "mem"]);
  });

  it("renices with the server's sudo password, disabling every action while it runs", async () => {
    let done!: () => void;
    core.handlers.process_renice = () => new Promise<null>((r) => (done = () => r(null)));
    show();
    await screen.findAllByTestId("process-row");
    await userEvent.setup().click(within(rowOf(1234)).getByRole("button", { name: "Renice +5" }));
    await vi.waitFor(() => expect(core.of("process_renice")).toEqual([{ sessionId: "s1", pid: 1234, nice: 5, sudoPassword: "sudo-pw" }]));
    expect(screen.getAllByRole("button", { name: /Renice|SIG/ }).every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    await act(async () => done());
    await vi.waitFor(() => expect(toasts).toContainEqual(["success", "Reniced 1234", undefined]));
    expect(screen.getAllByRole("button", { name: /Renice|SIG/ }).some((b) => (b as HTMLButtonElement).disabled)).toBe(false);
  });

  it("SIGTERM signals at once; SIGKILL asks first, naming the pid and the command; both fetch the list again", async () => {
    show();
    await screen.findAllByTestId("process-row");
    const user = userEvent.setup();
    // The 3 s poll may list too on a slow run: each signal is followed by a list of its own.
    const listedAfter = async (before: number) => vi.waitFor(() => expect(core.of("process_list").length).toBeGreaterThan(before));
    let lists = core.of("process_list").length;
    await user.click(within(rowOf(501)).getByRole("button", { name: "SIGTERM" }));
    await vi.waitFor(() => expect(core.of("process_signal")).toHaveLength(1));
    await listedAfter(lists);
    await vi.waitFor(() => expect(within(rowOf(501)).getByRole("button", { name: "SIGKILL" })).toBeEnabled());
    await user.click(within(rowOf(501)).getByRole("button", { name: "SIGKILL" }));
    const ask = await confirmation("Kill process 501?");
    expect(ask.text).toContain("SIGKILL ends bash at once");
    await user.click(ask.button("Cancel"));
    expect(core.of("process_signal")).toHaveLength(1);
    await user.click(within(rowOf(501)).getByRole("button", { name: "SIGKILL" }));
    lists = core.of("process_list").length;
    await user.click((await confirmation("Kill process 501?")).button("Kill"));
    await vi.waitFor(() => expect(core.of("process_signal")).toHaveLength(2));
    await listedAfter(lists);
    expect(core.of("process_signal")).toEqual([
      { sessionId: "s1", pid: 501, signal: "term", sudoPassword: "sudo-pw" },
      { sessionId: "s1", pid: 501, signal: "kill", sudoPassword: "sudo-pw" },
    ]);
  });

  it("keeps its rows in order under the pointer while a refresh re-sorts them", async () => {
    show();
    await screen.findAllByTestId("process-row");
    const user = userEvent.setup();
    await user.hover(screen.getByTestId("process-table").querySelector("tbody")!);
    core.handlers.process_list = () => [proc(7, "postgres", "postgres: writer", 90), ...ROWS.filter((r) => r.pid !== 7)];
    await act(() => queryClient.invalidateQueries({ queryKey: ["processes", "s1"] }));
    await vi.waitFor(() => expect(rowOf(7)).toHaveTextContent("90.0"));
    expect(pids()).toEqual([1234, 88, 501, 7]);
    await user.unhover(screen.getByTestId("process-table").querySelector("tbody")!);
    await vi.waitFor(() => expect(pids()).toEqual([7, 1234, 88, 501]));
  });

  it("a refused signal shows the core's message and leaves the table as it was", async () => {
    core.handlers.process_signal = () => {
      throw { kind: "invalid", message: "Could not signal PID 501 (permission denied?).", data: null };
    };
    show();
    await screen.findAllByTestId("process-row");
    await userEvent.setup().click(within(rowOf(501)).getByRole("button", { name: "SIGTERM" }));
    await vi.waitFor(() => expect(toasts).toContainEqual(["error", "Could not signal PID 501 (permission denied?).", undefined]));
    expect(core.of("process_list")).toHaveLength(1);
    expect(pids()).toEqual([1234, 88, 501, 7]);
  });

  it("shows why the list is unavailable, and Refresh asks again at once", async () => {
    core.handlers.process_list = () => {
      throw { kind: "session_not_found", message: "Session s1 is not connected.", data: null };
    };
    show();
    expect(await screen.findByText("Processes unavailable")).toBeInTheDocument();
    expect(screen.getByText("Session s1 is not connected.")).toBeInTheDocument();
    core.handlers.process_list = () => ROWS;
    await userEvent.setup().click(screen.getByRole("button", { name: "Refresh" }));
    expect(await screen.findAllByTestId("process-row")).toHaveLength(4);
  });
});
