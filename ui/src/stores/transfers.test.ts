import { afterEach, describe, expect, it } from "vitest";
import { installScriptedCore } from "@/test/scriptedCore";
import { transferJob as job } from "@/test/transferJob";
import type { TransferStatus } from "@/types/ipc";
import { isFinished, progressPercent, resumeSessionFor, selectJobs, useTransfersStore, type ResumeCandidate } from "./transfers";

let core: ReturnType<typeof installScriptedCore> | undefined;
afterEach(() => {
  core?.uninstall();
  core = undefined;
  useTransfersStore.setState({ jobs: {}, touched: new Set() });
});

const STATUSES: [TransferStatus, boolean][] = [
  ["queued", false],
  ["planning", false],
  ["running", false],
  ["paused", false],
  ["interrupted", false],
  ["completed", true],
  ["failed", true],
  ["cancelled", true],
];

describe("job helpers", () => {
  it.each(STATUSES)("%s is finished: %s", (status, finished) => expect(isFinished(job({ status }))).toBe(finished));

  it.each([
    ["a completed job is 100 whatever its counters", { status: "completed", bytesDone: 0, bytesTotal: 0 }, 100],
    ["nothing to move is 0", { bytesDone: 5, bytesTotal: 0 }, 0],
    ["2.5 of 10 MB", { bytesDone: 2_621_440, bytesTotal: 10_485_760 }, 25],
    ["rounds to the nearest", { bytesDone: 2, bytesTotal: 3 }, 67],
    ["rounds half up", { bytesDone: 1, bytesTotal: 200 }, 1],
    ["never above 100 (a download that found more present)", { bytesDone: 12, bytesTotal: 10 }, 100],
  ] as const)("progressPercent: %s", (_, over, percent) => expect(progressPercent(job(over))).toBe(percent));

  const candidates: ResumeCandidate[] = [
    { id: "other", profileId: "p2", host: "web.lan", username: "root" },
    { id: "same-profile", profileId: "p1", host: "db.lan", username: "admin" },
    { id: "no-profile", profileId: null, host: "web.lan", username: "root" },
  ];
  it.each([
    ["profile ids must agree when both have one", { profileId: "p1", host: "web.lan", username: "root" }, candidates, "same-profile"],
    ["a profile with no session of it", { profileId: "p9", host: "web.lan", username: "root" }, candidates.slice(0, 2), null],
    ["the first candidate without a profile falls back to host and user", { profileId: "p9", host: "web.lan", username: "root" }, candidates, "no-profile"],
    ["a job with no profile goes by host and user", { profileId: null, host: "web.lan", username: "root" }, candidates, "other"],
    ["the user name must match too", { profileId: null, host: "web.lan", username: "deploy" }, candidates, null],
    ["a job that knows no server matches nothing", { profileId: null, host: null, username: null }, candidates, null],
    ["no sessions", { profileId: "p1", host: "web.lan", username: "root" }, [], null],
  ] as const)("resumeSessionFor: %s", (_, over, list, expected) =>
    expect(resumeSessionFor(job({ status: "interrupted", ...over }), list)).toBe(expected),
  );

  it.each(STATUSES.filter(([s]) => s !== "interrupted"))("resumeSessionFor: a %s job is never offered", (status) =>
    expect(resumeSessionFor(job({ status, profileId: "p1" }), candidates)).toBeNull(),
  );

  it("selectJobs sorts by queuedAt as text, oldest first", () => {
    const jobs = {
      c: job({ id: "c", queuedAt: "2026-01-01T00:00:02+00:00" }),
      a: job({ id: "a", queuedAt: "2026-01-01T00:00:01.5+00:00" }),
      b: job({ id: "b", queuedAt: "2026-01-01T00:00:01+00:00" }),
    };
    // Text order: "01+" sorts before "01.5" since "+" < ".".
    expect(selectJobs({ jobs }).map((j) => j.id)).toEqual(["b", "a", "c"]);
  });
});

describe("the transfers store", () => {
  it("apply inserts or replaces by id", () => {
    const s = useTransfersStore.getState();
    s.apply(job({ id: "a", bytesDone: 1 }));
    s.apply(job({ id: "b" }));
    s.apply(job({ id: "a", bytesDone: 7 }));
    const jobs = useTransfersStore.getState().jobs;
    expect(Object.keys(jobs)).toEqual(["a", "b"]);
    expect(jobs.a.bytesDone).toBe(7);
  });

  it("hydrate replaces the map with the core's list, except jobs an event has updated since", async () => {
    useTransfersStore.setState({ jobs: { stale: job({ id: "stale" }) } });
    useTransfersStore.getState().apply(job({ id: "live", status: "completed" }));
    core = installScriptedCore({
      transfer_list: () => [job({ id: "live", status: "running" }), job({ id: "restored", status: "interrupted" })],
    });
    await useTransfersStore.getState().hydrate();
    const jobs = useTransfersStore.getState().jobs;
    expect(Object.keys(jobs).sort()).toEqual(["live", "restored"]);
    expect(jobs.live.status).toBe("completed");
  });

  it("control actions call the core and leave the mirror to the events", async () => {
    core = installScriptedCore({
      transfer_pause: () => null,
      transfer_resume: () => null,
      transfer_cancel: () => null,
      transfer_retry: () => null,
    });
    const s = useTransfersStore.getState();
    s.apply(job({ id: "a", status: "running" }));
    await s.pause("a");
    await s.resume("a");
    await s.cancel("a");
    await s.retry("a", "s2");
    expect(core.calls).toEqual([
      { cmd: "transfer_pause", args: { transferId: "a" } },
      { cmd: "transfer_resume", args: { transferId: "a" } },
      { cmd: "transfer_cancel", args: { transferId: "a" } },
      { cmd: "transfer_retry", args: { transferId: "a", sessionId: "s2" } },
    ]);
    expect(useTransfersStore.getState().jobs.a.status).toBe("running");
  });

  it("clearFinished drops the finished jobs once the core has, and keeps them when it refuses", async () => {
    const s = useTransfersStore.getState();
    for (const [status] of STATUSES) s.apply(job({ id: status, status }));
    core = installScriptedCore({});
    await expect(s.clearFinished()).rejects.toMatchObject({ kind: "invalid" });
    expect(Object.keys(useTransfersStore.getState().jobs)).toHaveLength(8);
    core.handlers.transfer_clear_finished = () => null;
    await s.clearFinished();
    expect(Object.keys(useTransfersStore.getState().jobs)).toEqual(["queued", "planning", "running", "paused", "interrupted"]);
  });
});
