import { beforeEach, describe, expect, it } from "vitest";
import { usePromptsStore } from "@/stores/prompts";
import { useDeployStore, useServicesStore } from "@/stores/jobs";
import { useTransfersStore } from "@/stores/transfers";
import { useSessionFilesStore } from "@/features/files/sessionFiles";
import { installScriptedCore } from "@/test/scriptedCore";
import { useInventoryStore } from "@/stores/inventory";
import { persistHandle, whenHydrated } from "@/stores/persist";
import type { DeployRun, ServiceRun, TransferJob } from "@/types/ipc";
import { collectQuitRisks, confirmAndRelaunch, describeQuitRisks, handleCloseRequest, resetQuitGuardForTests } from "./quitGuard";

const none = { unsavedFiles: 0, transfers: 0, deploys: 0, serviceRuns: 0 };
const flush = () => new Promise((r) => setTimeout(r, 0));

function seed(transfers: string[], deploys: string[] = [], runs: string[] = [], dirty: boolean[] = []) {
  useTransfersStore.setState({ jobs: Object.fromEntries(transfers.map((status, i) => [`t${i}`, { id: `t${i}`, status } as TransferJob])) });
  useDeployStore.setState({ byId: Object.fromEntries(deploys.map((status, i) => [`d${i}`, { id: `d${i}`, status } as DeployRun])) });
  useServicesStore.setState({ byId: Object.fromEntries(runs.map((status, i) => [`r${i}`, { id: `r${i}`, status } as ServiceRun])) });
  useSessionFilesStore.setState({
    bySession: Object.fromEntries(dirty.map((d, i) => [`s${i}`, { currentPath: "", localPath: "", editorPath: "/x", editorDraft: "y", editorDirty: d }])),
  });
}

beforeEach(() => {
  resetQuitGuardForTests();
  usePromptsStore.setState({ queue: [] });
  seed([]);
});

describe("quit risks", () => {
  it.each([
    [none, null],
    [{ ...none, unsavedFiles: 1, transfers: 2 }, "A remote file has unsaved edits; 2 file transfers are still running."],
    [{ ...none, unsavedFiles: 3 }, "3 remote files have unsaved edits."],
    [{ ...none, deploys: 1, serviceRuns: 2 }, "A deploy is still running; 2 service installs are still running."],
    [{ ...none, transfers: 1, deploys: 2, serviceRuns: 1 }, "A file transfer is still running; 2 deploys are still running; a service install is still running."],
  ])("describes %j", (risks, text) => {
    expect(describeQuitRisks(risks)).toBe(text);
  });

  it("counts running work only: paused transfers stay, a cancelling deploy counts", () => {
    seed(["queued", "planning", "running", "paused", "interrupted", "completed"], ["cancelling", "completed", "failed"], ["running", "cancelled"], [true, false]);
    expect(collectQuitRisks()).toEqual({ unsavedFiles: 1, transfers: 3, deploys: 1, serviceRuns: 1 });
  });
});

describe("the close guard", () => {
  it("closes at once with nothing at risk", async () => {
    const core = installScriptedCore({ "plugin:window|destroy": () => null });
    await handleCloseRequest();
    expect(core.of("plugin:window|destroy")).toHaveLength(1);
    expect(usePromptsStore.getState().queue).toHaveLength(0);
    core.uninstall();
  });

  it("writes the inventory's last change before the window goes, though its writes are a second apart", async () => {
    // The page's stores go to the shell's file; what reached it, in order with the window's end.
    const events: string[] = [];
    const core = installScriptedCore({
      "plugin:store|load": () => 1,
      "plugin:store|get": () => null,
      "plugin:store|set": (a) => {
        const { key, value } = a as { key: string; value: string };
        if (key === "kavrin.inventory") events.push(`saved ${String(JSON.parse(value).state.lastSyncAt)}`);
        return null;
      },
      "plugin:window|destroy": () => {
        events.push("destroyed");
        return null;
      },
    });
    await whenHydrated(useInventoryStore);
    useInventoryStore.setState({ lastSyncAt: "first" });
    await persistHandle(useInventoryStore).flush();
    // A second change at once: its write would wait for the gap.
    useInventoryStore.setState({ lastSyncAt: "just before closing" });
    await handleCloseRequest();
    expect(events).toEqual(["saved first", "saved just before closing", "destroyed"]);
    core.uninstall();
  });

  it("asks once however often the window is closed, keeps it open on Cancel and asks again afresh", async () => {
    const core = installScriptedCore({ "plugin:window|destroy": () => null });
    seed(["running"]);
    const first = handleCloseRequest();
    const second = handleCloseRequest();
    await flush();
    const q = usePromptsStore.getState().queue;
    expect(q).toHaveLength(1);
    expect(q[0]).toMatchObject({ kind: "confirm", options: { title: "Quit Kavrin?", description: "A file transfer is still running.", confirmLabel: "Quit", destructive: true } });
    await second;
    usePromptsStore.getState().answer(q[0].id, false);
    await first;
    expect(core.of("plugin:window|destroy")).toHaveLength(0);

    seed(["running", "running"], [], [], [true]);
    const again = handleCloseRequest();
    await flush();
    const q2 = usePromptsStore.getState().queue[0];
    expect(q2.kind === "confirm" && q2.options.description).toBe("A remote file has unsaved edits; 2 file transfers are still running.");
    usePromptsStore.getState().answer(q2.id, "once");
    await again;
    expect(core.of("plugin:window|destroy")).toHaveLength(1);
    expect(useSessionFilesStore.getState().bySession.s0.editorDraft).toBeNull();
    // Once allowed, later requests go through without a question.
    await handleCloseRequest();
    expect(core.of("plugin:window|destroy")).toHaveLength(2);
    core.uninstall();
  });

  it("relaunches after asking while work is at risk, and not when declined", async () => {
    const core = installScriptedCore({ "plugin:process|restart": () => null });
    seed(["running"]);
    const declined = confirmAndRelaunch();
    await flush();
    const q = usePromptsStore.getState().queue[0];
    expect(q.kind === "confirm" && q.options.title).toBe("Restart Kavrin?");
    usePromptsStore.getState().answer(q.id, false);
    expect(await declined).toBe(false);
    seed([]);
    expect(await confirmAndRelaunch()).toBe(true);
    expect(core.of("plugin:process|restart")).toHaveLength(1);
    core.uninstall();
  });
});
