import { beforeEach, describe, expect, it } from "vitest";
import { useDeployStore } from "@/stores/jobs";
import { installScriptedCore } from "@/test/scriptedCore";
import type { DeployRun } from "@/types/ipc";
import { deployRun as run } from "@/test/deployRun";
import { cancel, clearFinished, isTargetRunning, progressPercent, runDetail, runTone, selectRuns, statusLabel } from "./runs";

beforeEach(() => useDeployStore.setState({ byId: {}, touched: new Set() }));

describe("progressPercent", () => {
  it.each([
    ["completed is whole", { status: "completed", bytesTotal: 10, bytesDone: 1 }, 100],
    ["bytes first", { bytesTotal: 300, bytesDone: 100, filesTotal: 4, filesDone: 3 }, 33],
    ["never above 100", { bytesTotal: 10, bytesDone: 12 }, 100],
    ["files without bytes", { filesTotal: 4, filesDone: 1 }, 25],
    ["nothing known", {}, 0],
  ] as const)("%s", (_n, over, want) => expect(progressPercent(run(over as Partial<DeployRun>))).toBe(want));
});

describe("the run card's words", () => {
  it.each([
    [{ status: "failed", failedStep: "upload", error: "disk full\nmore" }, "Failed while uploading. disk full"],
    [{ status: "failed", failedStep: "warp", error: "x" }, "Failed warp. x"],
    [{ status: "failed" }, "Unknown error"],
    [{ status: "completed", added: 2, changed: 1, bytesTotal: 2048 }, "3 files · 2.0 KB"],
    [{ status: "completed" }, "Already up to date"],
    [{ status: "uploading", filesDone: 1, filesTotal: 3, bytesDone: 1024, bytesTotal: 4096, bytesPerSecond: 2048 }, "1/3 files · 1.0 KB / 4.0 KB · 2 KB/s"],
    [{ status: "uploading", filesDone: 0, filesTotal: 3, bytesTotal: 0 }, "0/3 files · 0 B / 0 B"],
    [{ status: "cancelling" }, "Waiting for the current step to abort"],
    [{ status: "hook", currentPath: "npm ci" }, "npm ci"],
    [{ status: "scanning" }, "Comparing…"],
  ] as const)("%j reads %j", (over, want) => expect(runDetail(run(over as Partial<DeployRun>))).toBe(want));

  it("labels and tones every status", () => {
    expect(["preparing", "setup", "hook", "publishing", "cancelling", "completed"].map((s) => statusLabel(s as DeployRun["status"]))).toEqual([
      "Preparing…",
      "Setup",
      "Post-deploy",
      "Switching",
      "Stopping…",
      "Done",
    ]);
    expect((["failed", "completed", "cancelled", "cancelling", "uploading"] as const).map(runTone)).toEqual(["danger", "success", "warning", "warning", "accent"]);
  });
});

describe("the run mirror's controls", () => {
  it("shows cancelling at once, before the core answers, and leaves a finished run alone", async () => {
    const core = installScriptedCore({ deploy_cancel: () => null });
    useDeployStore.getState().apply(run());
    useDeployStore.getState().apply(run({ id: "done", status: "completed" }));
    const pending = cancel("r1");
    expect(useDeployStore.getState().byId.r1.status).toBe("cancelling");
    await pending;
    await cancel("done");
    expect(useDeployStore.getState().byId.done.status).toBe("completed");
    expect(core.of("deploy_cancel")).toEqual([{ runId: "r1" }, { runId: "done" }]);
    core.uninstall();
  });

  it("clears the finished runs of every session, and lists newest first", async () => {
    const core = installScriptedCore({ deploy_clear_finished: () => null });
    const s = useDeployStore.getState();
    s.apply(run({ id: "a", startedAt: "2026-12-18T09:00:00Z" }));
    s.apply(run({ id: "b", startedAt: "2026-12-18T11:00:00Z", status: "failed" }));
    s.apply(run({ id: "c", startedAt: "2026-12-18T10:00:00Z", sessionId: "s2", status: "cancelled" }));
    expect(selectRuns(useDeployStore.getState().byId).map((r) => r.id)).toEqual(["b", "c", "a"]);
    expect(selectRuns(useDeployStore.getState().byId, "s2").map((r) => r.id)).toEqual(["c"]);
    await clearFinished();
    expect(Object.keys(useDeployStore.getState().byId)).toEqual(["a"]);
    expect(core.of("deploy_clear_finished")).toHaveLength(1);
    core.uninstall();
  });

  it("counts a target as running only for a live run of this session on its paths", () => {
    const runs = [run({ status: "cancelling" }), run({ id: "x", sessionId: "s2" }), run({ id: "y", status: "cancelled", remotePath: "/srv/other" })];
    expect(isTargetRunning(runs, "s1", "/srv/site", "/home/me/site")).toBe(true);
    expect(isTargetRunning(runs, "s1", "/srv/site", "/elsewhere")).toBe(false);
    expect(isTargetRunning(runs, "s1", "/srv/other", "/home/me/site")).toBe(false);
    expect(isTargetRunning(runs.slice(1), "s1", "/srv/site", "/home/me/site")).toBe(false);
  });
});
