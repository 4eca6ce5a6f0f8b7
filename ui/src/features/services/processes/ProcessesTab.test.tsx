import { afterEach, describe, expect, it, vi } from "vitest";
import { screen, waitFor, within } from "@testing-library/react";
import { toasts } from "@/test/toastMock";
import { heldRows } from "@/features/monitor/heldOrder";
import type { ProcessInfo } from "@/types/ipc";
import { confirmation, coreError, renderTab, settle, SUDO } from "@/test/serviceTabs";
import { ProcessesTab } from "./ProcessesTab";

vi.mock("sonner", () => import("@/test/toastMock"));
vi.mock("../sudoPassword", () => ({ ensureSudoPasswordForSession: async () => "sudo-pw" }));
afterEach(() => {
  toasts.length = 0;
  vi.useRealTimers();
});

const proc = (pid: number, cpu: number, command = `cmd-${pid}`, user = "root"): ProcessInfo => ({ pid, user, cpuPercent: cpu, memPercent: 1.25, state: "S", elapsed: "00:10", command });
const pids = () => screen.getAllByTestId("processes-row").map((r) => Number(r.dataset.pid));
const rowOf = (pid: number) => screen.getAllByTestId("processes-row").find((r) => r.dataset.pid === String(pid))!;

describe("the held order", () => {
  it("keeps the order it was given, updates values in place, marks a vanished row gone and puts new rows last", () => {
    const before = [proc(1, 50), proc(2, 40), proc(3, 30)];
    const order = before.map((p) => p.pid);
    const last = new Map(before.map((p) => [p.pid, p]));
    const fresh = [proc(4, 90), proc(3, 80), proc(1, 10)];
    expect(heldRows(order, last, fresh, (p) => p.pid).map((h) => [h.row.pid, h.row.cpuPercent, h.gone])).toEqual([
      [1, 10, false],
      [2, 40, true],
      [3, 80, false],
      [4, 90, false],
    ]);
  });
});

describe("the Processes tab", () => {
  it("lists 100 by CPU every 5 s, with one decimal and the full command as tooltip; a failed poll keeps the list", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let fail = false;
    const { core } = renderTab(<ProcessesTab sessionId="s1" />, {
      process_list: () => {
        if (fail) throw coreError("ps failed");
        return [proc(4123, 12.345, "/usr/bin/python3 -m http.server 8000 --directory /srv/a/very/long/path")];
      },
    });
    await screen.findByTestId("processes-table");
    expect(core.of("process_list")).toEqual([{ sessionId: "s1", limit: 100, sort: null }]);
    expect(rowOf(4123)).toHaveTextContent("4123root12.31.3/usr/bin/python3");
    expect(within(rowOf(4123)).getByTitle("/usr/bin/python3 -m http.server 8000 --directory /srv/a/very/long/path")).toBeInTheDocument();
    await vi.advanceTimersByTimeAsync(5000);
    await waitFor(() => expect(core.of("process_list")).toHaveLength(2));
    fail = true;
    await vi.advanceTimersByTimeAsync(5000);
    await waitFor(() => expect(core.of("process_list")).toHaveLength(3));
    await settle();
    expect(pids()).toEqual([4123]);
  });

  it("the filter \"12\" keeps a pid holding it and users or commands that contain it", async () => {
    const { user } = renderTab(<ProcessesTab sessionId="s1" />, {
      process_list: () => [proc(4123, 1), proc(77, 1, "bash", "u12"), proc(78, 1, "worker --port 8125"), proc(79, 1, "bash")],
    });
    await screen.findByTestId("processes-table");
    await user.type(screen.getByPlaceholderText("Filter processes…"), " 12 ");
    expect(pids()).toEqual([4123, 77, 78]);
  });

  it("under the pointer the rows keep their order while values update; leaving lets them sort again", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let answer = [proc(10, 50), proc(20, 40), proc(30, 30)];
    const { core, user } = renderTab(<ProcessesTab sessionId="s1" />, { process_list: () => answer, process_signal: () => null });
    const table = (await screen.findByTestId("processes-table")).querySelector("tbody")!;
    await user.hover(table);
    answer = [proc(30, 99), proc(10, 5), proc(40, 1)];
    await vi.advanceTimersByTimeAsync(5000);
    await waitFor(() => expect(rowOf(30)).toHaveTextContent("99.0"));
    expect(pids()).toEqual([10, 20, 30, 40]);
    // The vanished process keeps its place but offers nothing; the row clicked is the row signalled.
    expect(within(rowOf(20)).getByRole("button", { name: "SIGTERM" })).toBeDisabled();
    await user.click(within(rowOf(10)).getByRole("button", { name: "SIGTERM" }));
    await waitFor(() => expect(core.of("process_signal")).toEqual([{ sessionId: "s1", pid: 10, signal: "term", sudoPassword: SUDO }]));
    await user.unhover(table);
    await waitFor(() => expect(pids()).toEqual([30, 10, 40]));
  });

  it("SIGKILL asks first, naming the pid and the command", async () => {
    const { core, user } = renderTab(<ProcessesTab sessionId="s1" />, { process_list: () => [proc(4242, 1, "sleep 600")], process_signal: () => null });
    await screen.findByTestId("processes-table");
    await user.click(within(rowOf(4242)).getByRole("button", { name: "SIGKILL" }));
    const ask = await confirmation("Kill process 4242?");
    expect(ask.text).toContain("SIGKILL ends sleep 600 at once");
    await user.click(ask.button("Cancel"));
    await settle();
    expect(core.of("process_signal")).toEqual([]);
    await user.click(within(rowOf(4242)).getByRole("button", { name: "SIGKILL" }));
    await user.click((await confirmation("Kill process 4242?")).button("Kill"));
    await waitFor(() => expect(core.of("process_signal")).toEqual([{ sessionId: "s1", pid: 4242, signal: "kill", sudoPassword: SUDO }]));
    await waitFor(() => expect(core.of("process_list")).toHaveLength(2));
  });
});
