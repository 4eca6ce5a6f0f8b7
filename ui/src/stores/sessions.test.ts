import { beforeEach, describe, expect, it } from "vitest";
import { sessionSnapshot } from "@/test/snapshots";
import { leaf, type TerminalLayout } from "@/stores/layout";
import { onSessionRekey, useSessionsStore } from "./sessions";

const snap = sessionSnapshot;

const st = () => useSessionsStore.getState();
const tab = (id: string) => ({ id, title: id, exited: false });
const split = (a: TerminalLayout, b: TerminalLayout): TerminalLayout => ({ kind: "split", orientation: "horizontal", first: a, second: b, ratio: 50 });

beforeEach(() => {
  useSessionsStore.setState({ sessions: {}, order: [], activeSessionId: null, broadcastEnabled: false, broadcastTargets: [] });
});

describe("the sessions store", () => {
  it("adds live entries that become active, and removing the active one activates the last in order", () => {
    for (const id of ["a", "b", "c"]) st().add(snap(id), id);
    expect(st().sessions.a).toMatchObject({ connectionState: "live", view: "terminal", terminals: [], terminalLayout: null });
    st().activate("b");
    st().remove("b");
    expect(st().order).toEqual(["a", "c"]);
    expect(st().activeSessionId).toBe("c");
    st().remove("a");
    st().remove("c");
    expect(st().activeSessionId).toBeNull();
  });

  it("leaves the state alone for unknown sessions and terminals", () => {
    st().add(snap("a"), "a");
    st().addTerminal("a", tab("t1"));
    const before = st();
    st().activate("zz");
    st().setView("zz", "monitor");
    st().removeTerminal("a", "nope");
    st().replaceTerminal("a", "nope", tab("t9"));
    st().activateTerminal("a", "nope");
    st().renameTerminal("a", "nope", "x");
    st().markTerminalExited("nope");
    st().rekey("zz", snap("yy"));
    expect(st().sessions).toBe(before.sessions);
    expect(st().activeSessionId).toBe("a");
  });

  it("rekeys a kept tab onto a new id in place, with its terminals, active mark and broadcast target", () => {
    for (const id of ["a", "b", "c"]) st().add(snap(id), id);
    st().addTerminal("b", tab("t1"));
    st().setView("b", "services");
    st().setConnectionState("b", "reconnecting");
    st().toggleBroadcastTarget("b");
    st().activate("b");
    const moved: [string, string][] = [];
    const stop = onSessionRekey((o, n) => moved.push([o, n]));
    st().rekey("b", snap("b2"));
    stop();
    expect(moved).toEqual([["b", "b2"]]);
    expect(st().order).toEqual(["a", "b2", "c"]);
    expect(st().sessions.b).toBeUndefined();
    expect(st().sessions.b2).toMatchObject({ id: "b2", connectionState: "live", view: "services", terminals: [tab("t1")] });
    expect(st().activeSessionId).toBe("b2");
    expect(st().broadcastTargets).toEqual(["b2"]);
  });

  it("rekeys onto the same id by taking the snapshot and going live", () => {
    st().add(snap("a"), "a");
    st().setConnectionState("a", "offline");
    const fresh = { ...snap("a"), connectedAt: "2026-02-02T00:00:00+00:00" };
    st().rekey("a", fresh);
    expect(st().sessions.a.snapshot).toBe(fresh);
    expect(st().sessions.a.connectionState).toBe("live");
  });

  it("closing the active terminal activates the last remaining, leaves the split and clears the recording", () => {
    st().add(snap("a"), "a");
    for (const t of ["t1", "t2", "t3"]) st().addTerminal("a", tab(t));
    st().applySplit("a", "t1", "t3", "vertical");
    st().setRecordingTerminal("a", "t3");
    st().removeTerminal("a", "t3");
    const e = st().sessions.a;
    expect(e.terminals.map((t) => t.id)).toEqual(["t1", "t2"]);
    expect(e.activeTerminalId).toBe("t2");
    expect(e.terminalLayout).toEqual(leaf("t1"));
    expect(e.recordingTerminalId).toBeNull();
  });

  it("splits a single terminal, keeps a split when activating inside it and drops it for one outside", () => {
    st().add(snap("a"), "a");
    for (const t of ["t1", "t2", "t3"]) st().addTerminal("a", tab(t));
    st().applySplit("a", "t1", "t2", "horizontal");
    expect(st().sessions.a.terminalLayout).toEqual(split(leaf("t1"), leaf("t2")));
    expect(st().sessions.a.activeTerminalId).toBe("t2");
    st().activateTerminal("a", "t1");
    expect(st().sessions.a.terminalLayout).not.toBeNull();
    st().activateTerminal("a", "t3");
    expect(st().sessions.a.terminalLayout).toBeNull();
    expect(st().sessions.a.activeTerminalId).toBe("t3");
  });

  it("shows a tab added while a split is drawn: the split gives way unless it holds the tab", () => {
    st().add(snap("a"), "a");
    for (const t of ["t1", "t2"]) st().addTerminal("a", tab(t));
    st().applySplit("a", "t1", "t2", "horizontal");
    st().addTerminal("a", tab("t3"));
    expect(st().sessions.a).toMatchObject({ activeTerminalId: "t3", terminalLayout: null });
    // A tab whose leaf the split already holds (a split's own new shell) keeps the split.
    st().applySplit("a", "t3", "t4", "vertical");
    st().addTerminal("a", tab("t4"));
    expect(st().sessions.a).toMatchObject({ activeTerminalId: "t4", terminalLayout: { kind: "split", orientation: "vertical" } });
  });

  it("replaces a terminal in place: list, layout leaf and active mark follow, a recording mark is cleared", () => {
    st().add(snap("a"), "a");
    for (const t of ["t1", "t2"]) st().addTerminal("a", tab(t));
    st().applySplit("a", "t1", "t2", "horizontal");
    st().setRecordingTerminal("a", "t2");
    st().replaceTerminal("a", "t2", tab("t2b"));
    const e = st().sessions.a;
    expect(e.terminals.map((t) => t.id)).toEqual(["t1", "t2b"]);
    expect(e.terminalLayout).toEqual(split(leaf("t1"), leaf("t2b")));
    expect(e.activeTerminalId).toBe("t2b");
    expect(e.recordingTerminalId).toBeNull();
  });

  it("marks an exited terminal in whichever session holds it, renames, and drops removed sessions from broadcast", () => {
    st().add(snap("a"), "a");
    st().add(snap("b"), "b");
    st().addTerminal("b", tab("tb"));
    st().markTerminalExited("tb");
    st().renameTerminal("b", "tb", "logs");
    expect(st().sessions.b.terminals).toEqual([{ id: "tb", title: "logs", exited: true }]);
    st().toggleBroadcastTarget("a");
    st().toggleBroadcastTarget("b");
    st().toggleBroadcastTarget("a");
    expect(st().broadcastTargets).toEqual(["b"]);
    st().remove("b");
    expect(st().broadcastTargets).toEqual([]);
  });
});
