import { afterEach, describe, expect, it } from "vitest";
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { toast, Toaster } from "sonner";
import { TooltipProvider } from "@/components/ui/controls";
import { useSessionsStore } from "@/stores/sessions";
import { useTransfersStore } from "@/stores/transfers";
import { installScriptedCore } from "@/test/scriptedCore";
import { sessionSnapshot } from "@/test/snapshots";
import { transferJob as job } from "@/test/transferJob";
import type { TransferJob } from "@/types/ipc";
import { TRANSFER_ROW_HEIGHT, TransfersPanel } from "./TransfersPanel";

const MB = 1024 * 1024;
const STORED_ERROR = "Interrupted — reconnect to the server to resume.";

let core: ReturnType<typeof installScriptedCore> | undefined;
afterEach(() => {
  cleanup();
  toast.dismiss();
  core?.uninstall();
  core = undefined;
  useTransfersStore.setState({ jobs: {}, touched: new Set() });
  useSessionsStore.setState({ order: [], sessions: {}, activeSessionId: null });
});

function seed(...jobs: TransferJob[]) {
  useTransfersStore.setState({ jobs: Object.fromEntries(jobs.map((j) => [j.id, j])) });
}

function panel() {
  render(
    <TooltipProvider>
      <TransfersPanel />
      <Toaster />
    </TooltipProvider>,
  );
}

const button = () => screen.queryByRole("button", { name: "Transfers" });

async function open() {
  const user = userEvent.setup();
  await user.click(button()!);
  // The rows follow the popover by a frame or two.
  await screen.findAllByTestId("transfer-row");
  return user;
}

const row = (id: string) => screen.getByTestId("transfers-list").querySelector<HTMLElement>(`[data-transfer-id="${id}"]`)!;
const controls = (r: HTMLElement) => within(r).queryAllByRole("button").map((b) => b.getAttribute("aria-label"));

describe("the transfers button", () => {
  it("is not shown while the store holds no job", () => {
    panel();
    expect(button()).toBeNull();
  });

  it.each([
    ["one running job of 10 MB with 2.5 MB moved", [job({ bytesTotal: 10 * MB, bytesDone: 2.5 * MB })], "1 · 25%", false],
    [
      "the percentage is over the active jobs only",
      [
        job({ id: "a", bytesTotal: 100, bytesDone: 50 }),
        job({ id: "b", status: "paused", bytesTotal: 300, bytesDone: 0 }),
        job({ id: "c", status: "completed", bytesTotal: 1000, bytesDone: 1000 }),
      ],
      "2 · 13%",
      false,
    ],
    ["active jobs with nothing to count yet", [job({ status: "planning", bytesTotal: 0 })], "1 · 0%", false],
    ["a failed job left alone: the count in the danger colour", [job({ status: "failed", error: "x" })], "1", true],
    ["finished jobs only, none failed", [job({ id: "a", status: "completed" }), job({ id: "b", status: "cancelled" })], "2", false],
    ["a failure beside a running job is not flagged on the button", [job({ id: "a" }), job({ id: "b", status: "failed" })], "1 · 0%", false],
  ])("%s reads %s", (_, jobs, text, danger) => {
    seed(...jobs);
    panel();
    expect(screen.getByTestId("transfers-count")).toHaveTextContent(new RegExp(`^${text}$`));
    expect(button()!.classList.contains("k-danger")).toBe(danger);
  });
});

describe("the transfers popover", () => {
  it("lists the jobs oldest first under its header", async () => {
    seed(
      job({ id: "late", label: "late.bin", queuedAt: "2026-01-01T00:00:03+00:00" }),
      job({ id: "early", label: "early.bin", queuedAt: "2026-01-01T00:00:01+00:00" }),
    );
    panel();
    await open();
    expect(screen.getByText("Transfers", { selector: ".k-transfers-title" })).toBeInTheDocument();
    expect([...screen.getByTestId("transfers-list").children].map((r) => r.getAttribute("data-transfer-id"))).toEqual(["early", "late"]);
    expect(screen.getByRole("button", { name: "Clear finished" })).toBeDisabled();
    // Tooltips of the label and the detail line: where from, where to.
    expect(within(row("early")).getByText("early.bin")).toHaveAttribute("title", "/tmp/site");
    expect(within(row("early")).getByTestId("transfer-detail")).toHaveAttribute("title", "/srv/site");
  });

  it("draws only the rows in view of a long queue, and the rows scrolled to", async () => {
    const ids = Array.from({ length: 1000 }, (_, i) => `j${String(i).padStart(4, "0")}`);
    seed(...ids.map((id, i) => job({ id, label: `${id}.bin`, queuedAt: `2026-01-01T00:00:00.${String(i).padStart(4, "0")}+00:00` })));
    panel();
    await open();
    const drawn = () => [...screen.getByTestId("transfers-list").children].map((r) => r.getAttribute("data-transfer-id"));
    expect(drawn()[0]).toBe("j0000");
    expect(drawn().length).toBeLessThan(100);
    const scroller = screen.getByTestId("transfers-list").parentElement!;
    act(() => {
      scroller.scrollTop = 600 * TRANSFER_ROW_HEIGHT;
      scroller.dispatchEvent(new Event("scroll"));
    });
    expect(drawn()).toContain("j0600");
    expect(drawn()).not.toContain("j0000");
    expect(row("j0600").style.top).toBe(`${600 * TRANSFER_ROW_HEIGHT}px`);
  });

  const base = { bytesTotal: 10 * MB, bytesDone: 2.5 * MB };
  it.each([
    ["queued", { status: "queued" }, "25%", ["Pause transfer", "Cancel transfer"], "2.5 MB / 10.0 MB"],
    ["planning", { status: "planning" }, "25%", ["Pause transfer", "Cancel transfer"], "Counting files…"],
    [
      "running with files and a rate",
      { status: "running", filesTotal: 12, filesDone: 3, bytesPerSecond: 1.5 * MB },
      "25%",
      ["Pause transfer", "Cancel transfer"],
      "2.5 MB / 10.0 MB · 3/12 files · 2 MB/s",
    ],
    ["running, no rate yet", { status: "running", bytesPerSecond: 0 }, "25%", ["Pause transfer", "Cancel transfer"], "2.5 MB / 10.0 MB"],
    ["paused keeps no rate", { status: "paused", bytesPerSecond: 900 }, "25%", ["Resume transfer", "Cancel transfer"], "2.5 MB / 10.0 MB"],
    ["completed", { status: "completed", bytesDone: 10 * MB }, "Done", [], "10.0 MB / 10.0 MB"],
    ["completed with a note", { status: "completed", bytesDone: 10 * MB, error: "No posix-rename." }, "Done", [], "10.0 MB / 10.0 MB · No posix-rename."],
    ["failed", { status: "failed", error: "Permission denied" }, "Failed", [], "Permission denied"],
    ["failed with no text", { status: "failed", error: null }, "Failed", [], "Unknown error"],
    ["cancelled", { status: "cancelled" }, "Cancelled", [], "Stopped"],
    ["interrupted with no session", { status: "interrupted", error: STORED_ERROR }, "25%", ["Cancel transfer"], STORED_ERROR],
    ["interrupted, no error", { status: "interrupted", error: null }, "25%", ["Cancel transfer"], "Reconnect to the server to resume."],
  ] as const)("a %s job", async (_, over, status, buttons, detail) => {
    seed(job({ ...base, ...over }));
    panel();
    await open();
    const r = row("j1");
    expect(within(r).getByTestId("transfer-status")).toHaveTextContent(new RegExp(`^${status}$`));
    expect(within(r).getByTestId("transfer-status").classList.contains("k-danger")).toBe(over.status === "failed");
    expect(controls(r)).toEqual(buttons);
    expect(within(r).getByTestId("transfer-detail")).toHaveTextContent(detail);
    const bar = within(r).queryByRole("progressbar");
    if (over.status === "completed" || over.status === "failed" || over.status === "cancelled") expect(bar).toBeNull();
    else {
      expect(bar).toHaveAttribute("aria-valuenow", "25");
      expect(bar!.classList.contains("k-progress-warning")).toBe(over.status === "paused" || over.status === "interrupted");
    }
  });

  it("offers an interrupted job for resume once a session of its profile exists, and resumes it there", async () => {
    core = installScriptedCore({
      transfer_retry: () => {
        throw { kind: "session_not_found", message: "Session s9 is not connected.", data: null };
      },
    });
    seed(job({ status: "interrupted", profileId: "p1", host: "web.lan", username: "root", error: STORED_ERROR }));
    panel();
    const user = await open();
    expect(controls(row("j1"))).toEqual(["Cancel transfer"]);

    act(() => useSessionsStore.getState().add(sessionSnapshot("s9", "p1", { host: "elsewhere", username: "admin" }), "web"));
    await waitFor(() => expect(controls(row("j1"))).toEqual(["Resume transfer", "Cancel transfer"]));
    expect(within(row("j1")).getByTestId("transfer-detail")).toHaveTextContent("Paused by a lost connection — resume to continue.");

    await user.click(within(row("j1")).getByRole("button", { name: "Resume transfer" }));
    expect(core.of("transfer_retry")).toEqual([{ transferId: "j1", sessionId: "s9" }]);
    await screen.findByText("Could not resume the transfer");
    expect(screen.getByText("Session s9 is not connected.")).toBeInTheDocument();
    // The row keeps what the core last reported.
    expect(row("j1")).toHaveAttribute("data-status", "interrupted");
  });

  it.each([
    ["Pause transfer", "running", "transfer_pause"],
    ["Resume transfer", "paused", "transfer_resume"],
    ["Cancel transfer", "running", "transfer_cancel"],
  ] as const)("%s calls the core; a refusal says so and changes nothing", async (label, status, cmd) => {
    core = installScriptedCore({
      [cmd]: () => {
        throw { kind: "invalid", message: "Transfer j1 is unknown.", data: null };
      },
    });
    seed(job({ status }));
    panel();
    const user = await open();
    await user.click(within(row("j1")).getByRole("button", { name: label }));
    expect(core.of(cmd)).toEqual([{ transferId: "j1" }]);
    await screen.findByText("Could not update the transfer");
    expect(screen.getByText("Transfer j1 is unknown.")).toBeInTheDocument();
    expect(row("j1")).toHaveAttribute("data-status", status);
  });

  // The opening focus lands on the popover itself; the rows' controls are met by Tab or the pointer.
  describe("the controls' tooltips", () => {
    const openTwo = (commands: Parameters<typeof installScriptedCore>[0] = {}) => {
      core = installScriptedCore(commands);
      seed(job({ id: "a", queuedAt: "1" }), job({ id: "b", status: "paused", queuedAt: "2" }));
      panel();
      return open();
    };
    const tooltip = () => screen.findByRole("tooltip", {}, { timeout: 3000 });

    // A row's control focused at opening would show its tooltip unasked, and lose the focus to the
    // first scroll that takes its row out of the drawn ones.
    it("stay closed at opening, which focuses the popover, and show once Tab reaches the first row", async () => {
      const user = await openTwo();
      expect(document.activeElement).toHaveClass("k-transfers");
      await new Promise((r) => setTimeout(r, 800));
      expect(screen.queryByRole("tooltip")).toBeNull();
      await user.tab();
      expect(document.activeElement).toBe(within(row("a")).getByRole("button", { name: "Pause transfer" }));
      expect(await tooltip()).toHaveTextContent("Pause");
    });

    it("show on hover of another row, and its control still answers", async () => {
      const user = await openTwo({ transfer_resume: () => null });
      await user.hover(row("b"));
      const resume = within(row("b")).getByRole("button", { name: "Resume transfer" });
      await user.hover(resume);
      expect(await tooltip()).toHaveTextContent("Resume");
      expect(resume).toHaveAccessibleDescription("Resume");
      await user.click(resume);
      expect(core!.of("transfer_resume")).toEqual([{ transferId: "b" }]);
    });

    it("show on keyboard focus, which stays on the control it reached in either direction", async () => {
      const user = await openTwo();
      await user.tab(); // the first row's pause
      await user.tab(); // its cancel
      await user.tab();
      const resume = within(row("b")).getByRole("button", { name: "Resume transfer" });
      expect(document.activeElement).toBe(resume);
      expect(await tooltip()).toHaveTextContent("Resume");
      expect(resume).toHaveAccessibleDescription("Resume");
      await user.tab();
      expect(document.activeElement).toBe(within(row("b")).getByRole("button", { name: "Cancel transfer" }));
      expect(await tooltip()).toHaveTextContent("Cancel");
    });

    it("leave a touch press on another row to land on its control", async () => {
      const user = await openTwo({ transfer_cancel: () => null });
      await user.pointer({ keys: "[TouchA]", target: within(row("b")).getByRole("button", { name: "Cancel transfer" }) });
      expect(core!.of("transfer_cancel")).toEqual([{ transferId: "b" }]);
    });
  });

  it("follows the job's events", async () => {
    seed(job({ bytesTotal: 4 * MB, bytesDone: 1 * MB }));
    panel();
    await open();
    act(() => useTransfersStore.getState().apply(job({ status: "completed", bytesTotal: 4 * MB, bytesDone: 4 * MB })));
    await waitFor(() => expect(within(row("j1")).getByTestId("transfer-status")).toHaveTextContent("Done"));
    expect(controls(row("j1"))).toEqual([]);
    expect(screen.getByTestId("transfers-count")).toHaveTextContent(/^1$/);
  });

  it("Clear finished removes completed, failed and cancelled rows at once", async () => {
    core = installScriptedCore({ transfer_clear_finished: () => null });
    seed(
      job({ id: "a", status: "completed", queuedAt: "1" }),
      job({ id: "b", status: "failed", queuedAt: "2" }),
      job({ id: "c", status: "cancelled", queuedAt: "3" }),
      job({ id: "d", status: "queued", queuedAt: "4" }),
    );
    panel();
    const user = await open();
    await user.click(screen.getByRole("button", { name: "Clear finished" }));
    await waitFor(() => expect([...screen.getByTestId("transfers-list").children].map((r) => r.getAttribute("data-transfer-id"))).toEqual(["d"]));
    expect(core.of("transfer_clear_finished")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Clear finished" })).toBeDisabled();
  });

  it("hides the button when clearing leaves nothing", async () => {
    core = installScriptedCore({ transfer_clear_finished: () => null });
    seed(job({ id: "a", status: "completed" }), job({ id: "b", status: "failed" }));
    panel();
    const user = await open();
    await user.click(screen.getByRole("button", { name: "Clear finished" }));
    await waitFor(() => expect(button()).toBeNull());
  });
});
