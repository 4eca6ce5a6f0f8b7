import { beforeEach, describe, expect, it } from "vitest";
import { installScriptedCore } from "@/test/scriptedCore";
import { useSessionsStore } from "@/stores/sessions";
import type { SessionSnapshot } from "@/types/ipc";
import { closeTerminal } from "./actions";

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
