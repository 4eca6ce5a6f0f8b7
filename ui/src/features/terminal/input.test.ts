import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fromBase64 } from "@/lib/base64";
import { installScriptedCore } from "@/test/scriptedCore";
import { useSessionsStore } from "@/stores/sessions";
import type { SessionSnapshot } from "@/types/ipc";
import { commandsTypedInSession } from "./history";
import { broadcastTargets } from "./input";
import * as registry from "./registry";
import { repiece } from "./registry";

const snap = (id: string) => ({ id, profileId: "p", host: "h", username: "u" }) as unknown as SessionSnapshot;
const text = (b64: unknown) => new TextDecoder().decode(fromBase64(String(b64)));

function sessions(spec: Record<string, { active: string; exited?: boolean; status?: "live" | "offline" | "reconnecting" }>) {
  const s = useSessionsStore.getState();
  for (const [id, v] of Object.entries(spec)) {
    s.add(snap(id), id);
    s.addTerminal(id, { id: v.active, title: "Shell 1", exited: !!v.exited });
    if (v.status) s.setConnectionState(id, v.status);
  }
}

beforeEach(() => {
  useSessionsStore.setState({ order: [], sessions: {}, activeSessionId: null, broadcastEnabled: false, broadcastTargets: [] });
});

describe("broadcast", () => {
  it.each([
    ["off: only the source", false, [], ["A:a"]],
    ["on, no targets: every live session, the source once", true, [], ["A:a", "B:b"]],
    ["on, targets [B]: B and the source", true, ["B"], ["B:b", "A:a"]],
    ["on, only skipped targets: still the source", true, ["C", "D", "gone"], ["A:a"]],
  ])("%s", (_what, enabled, targets, expected) => {
    sessions({ A: { active: "a" }, B: { active: "b" }, C: { active: "c", exited: true }, D: { active: "d", status: "reconnecting" } });
    useSessionsStore.setState({ broadcastEnabled: enabled as boolean, broadcastTargets: targets as string[] });
    expect(broadcastTargets("A", "a").map((t) => `${t.sessionId}:${t.terminalId}`)).toEqual(expected);
  });
});

describe("typing into an emulator", () => {
  let core: ReturnType<typeof installScriptedCore>;
  afterEach(() => {
    registry.dispose("a");
    core.uninstall();
  });

  it("sends each keystroke as Base64 of its UTF-8 bytes and records the command on Enter", async () => {
    core = installScriptedCore({ terminal_write: () => null, terminal_resize: () => null });
    sessions({ A: { active: "a" } });
    registry.acquire("A", "a");
    await registry.whenReady("a");
    registry.writeText("a", "web:~/app$ ");
    await registry.flush("a");
    const term = registry.lookup("a")!.emulator!.term;
    for (const key of ["g", "s", "é"]) term.input(key);
    // The shell's echo puts the typed text on the prompt line before Enter.
    registry.writeText("a", "gsé");
    await registry.flush("a");
    term.input("\r");
    // One write in flight at a time: the first key goes at once, what follows goes once it answered.
    await vi.waitFor(() => expect(core.of("terminal_write").map((w) => text(w.data)).join("")).toBe("gsé\r"));
    const writes = core.of("terminal_write");
    expect(text(writes[0].data)).toBe("g");
    expect(writes.flatMap((w) => [...fromBase64(String(w.data))]).slice(2, 4)).toEqual([0xc3, 0xa9]);
    expect(writes.every((w) => w.sessionId === "A" && w.terminalId === "a")).toBe(true);
    expect(commandsTypedInSession("A")).toEqual(["gsé"]);
  });

  it("holds output of an id not acquired yet and shows it once it is; answers 80x24 for unknown ids", async () => {
    core = installScriptedCore({});
    expect(registry.dimensions("a")).toEqual({ cols: 80, rows: 24 });
    expect(registry.write("a", btoa("login banner\r\n"))).toBeUndefined();
    registry.acquire("A", "a");
    await registry.flush("a");
    expect(registry.bufferText("a")).toBe("login banner");
  });

  it("keeps coalesced output ahead of a line written after it, settling every chunk's receipt", async () => {
    core = installScriptedCore({});
    registry.acquire("A", "a");
    await registry.whenReady("a");
    const receipts = ["one ", "two ", "three"].map((c) => registry.write("a", btoa(c))!);
    registry.writeText("a", "\r\n— session ended —");
    await registry.flush("a");
    await expect(Promise.all(receipts)).resolves.toBeDefined();
    expect(registry.bufferText("a")).toBe("one two three\n— session ended —");
  });

  it("gives a new terminal the emulator readied ahead: open already, at its shell's size, its input routed to it", async () => {
    core = installScriptedCore({ terminal_write: () => null, terminal_resize: () => null });
    registry.prepareEmulator();
    await registry.emulatorSettled();
    registry.acquire("A", "a", { cols: 100, rows: 30 });
    const emu = registry.lookup("a")!.emulator!;
    expect(emu.opened).toBe(true);
    expect(registry.dimensions("a")).toEqual({ cols: 100, rows: 30 });
    emu.term.input("x");
    await vi.waitFor(() => expect(core.of("terminal_write")).toEqual([{ sessionId: "A", terminalId: "a", data: btoa("x") }]));
    expect(core.of("terminal_resize")).toEqual([]);
    registry.dispose("a");
  });

  it("hands output to an idle emulator at once, and what comes while it parses as one batch after, in order", async () => {
    core = installScriptedCore({});
    registry.acquire("A", "a");
    await registry.whenReady("a");
    const emu = registry.lookup("a")!.emulator!;
    const handed: string[] = [];
    const write = emu.write.bind(emu);
    emu.write = (data, done) => {
      handed.push(typeof data === "string" ? data : new TextDecoder().decode(data));
      write(data, done);
    };
    const shown = registry.sessionOutputShown("A");
    const receipts = [registry.write("a", btoa("Last login\r\n"))!, registry.write("a", btoa("$ "))!];
    const flood = "x".repeat(5000);
    receipts.push(registry.write("a", btoa(flood))!, registry.write("a", btoa("ls"))!);
    expect(handed).toEqual(["Last login\r\n"]);
    await Promise.all([...receipts, shown]);
    expect(handed).toEqual(["Last login\r\n", `$ ${flood}ls`]);
    expect(registry.bufferText("a").replace(/\n/g, "")).toBe(`Last login$ ${flood}ls`);
    registry.disposeSession("A");
  });

  it("answers a receipt per chunk that settles once the emulator parsed it, also when disposed first", async () => {
    core = installScriptedCore({});
    registry.acquire("A", "a");
    const early = registry.write("a", btoa("x".repeat(4096)))!;
    await registry.whenReady("a");
    const parsed = registry.write("a", btoa("y"))!;
    await expect(Promise.all([early, parsed])).resolves.toBeDefined();
    const big = btoa("z".repeat(3 * 1024 * 1024));
    const receipts = [registry.write("a", big)!, registry.write("a", big)!];
    registry.dispose("a");
    await expect(Promise.all(receipts)).resolves.toBeDefined();
  });
});

describe("repiece", () => {
  const bytes = (...xs: number[][]) => xs.map((x) => new Uint8Array(x));
  it.each([
    ["small chunks joined", bytes([1], [2, 3], [4]), 3, [[1, 2, 3], [4]]],
    ["a large chunk cut", bytes([1, 2, 3, 4, 5, 6, 7]), 3, [[1, 2, 3], [4, 5, 6], [7]]],
    ["exact fits", bytes([1, 2], [3]), 3, [[1, 2, 3]]],
    ["empty chunks skipped", bytes([], [1], []), 3, [[1]]],
    ["nothing at all", bytes([]), 3, []],
  ])("%s", (_, chunks, size, want) => {
    expect(repiece(chunks, size).map((p) => [...p])).toEqual(want);
  });

  it("cuts a large chunk into views of it and copies only what it joins", () => {
    const big = new Uint8Array(10).map((_, i) => i);
    const pieces = repiece([new Uint8Array([9]), big.subarray(0, 2), big.subarray(2)], 3);
    expect(pieces.map((p) => [...p])).toEqual([[9, 0, 1], [2, 3, 4], [5, 6, 7], [8, 9]]);
    expect(pieces.map((p) => p.buffer === big.buffer)).toEqual([false, true, true, true]);
  });
});
