import { beforeEach, describe, expect, it } from "vitest";
import { installScriptedCore } from "@/test/scriptedCore";
import { useSessionsStore } from "@/stores/sessions";
import type { SessionSnapshot } from "@/types/ipc";
import { leaf, type SplitOrientation, type TerminalLayout } from "@/stores/layout";
import { closeTerminal, openTerminal, splitTerminal } from "./actions";
import * as registry from "./registry";

const snap = (id: string) => ({ id, profileId: "p", host: "h", username: "u" }) as unknown as SessionSnapshot;

describe("closing a terminal", () => {
  beforeEach(() => {
    useSessionsStore.setState({ order: [], sessions: {}, activeSessionId: null });
    const s = useSessionsStore.getState();
    s.add(snap("s1"), "one");
    for (const id of ["a", "b", "c"]) s.addTerminal("s1", { id, title: id, exited: false });
  });

  it("leaves split mode when the tab that becomes active lies outside the split", async () => {
    const core = installScriptedCore({ terminal_close: () => null });
    const s = useSessionsStore.getState();
    s.applySplit("s1", "a", "b", "horizontal");
    await closeTerminal("s1", "b");
    // "c" is the last remaining tab and becomes active, so it must be visible.
    const e = useSessionsStore.getState().sessions.s1;
    expect(e.activeTerminalId).toBe("c");
    expect(e.terminalLayout).toBeNull();
    expect(core.of("terminal_close")).toEqual([{ sessionId: "s1", terminalId: "b" }]);
    core.uninstall();
  });
});

describe("opening a shell while a split is drawn", () => {
  const split = (first: TerminalLayout, second: TerminalLayout, orientation: SplitOrientation = "horizontal"): TerminalLayout => ({
    kind: "split",
    orientation,
    first,
    second,
    ratio: 50,
  });
  let core: ReturnType<typeof installScriptedCore>;

  beforeEach(() => {
    let n = 0;
    core = installScriptedCore({ terminal_open: () => `n${++n}`, terminal_resize: () => null });
    useSessionsStore.setState({ order: [], sessions: {}, activeSessionId: null });
    const s = useSessionsStore.getState();
    s.add(snap("s1"), "one");
    for (const id of ["a", "b"]) s.addTerminal("s1", { id, title: id, exited: false });
    s.applySplit("s1", "a", "b", "horizontal");
    return () => {
      for (const id of ["n1", "n2"]) registry.dispose(id);
      core.uninstall();
    };
  });

  it("a new shell is shown and active: the split gives way", async () => {
    const id = await openTerminal("s1");
    const e = useSessionsStore.getState().sessions.s1;
    expect(e.terminals.at(-1)).toEqual({ id, title: "Shell 3", exited: false });
    expect(e).toMatchObject({ activeTerminalId: id, terminalLayout: null });
  });

  it("a split of a split pane keeps the other panes and adds the new shell beside the active one", async () => {
    const id = await splitTerminal("s1", "vertical");
    const e = useSessionsStore.getState().sessions.s1;
    expect(e.terminals.at(-1)).toEqual({ id, title: "Shell 3", exited: false });
    expect(e.activeTerminalId).toBe(id);
    expect(e.terminalLayout).toEqual(split(leaf("a"), split(leaf("b"), leaf(id), "vertical")));
  });
});
