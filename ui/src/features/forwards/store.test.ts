import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { installScriptedCore } from "@/test/scriptedCore";
import type { ForwardRequest, ForwardTunnel } from "@/types/ipc";
import { liveForwards, settledTunnel, startAutoForwards, useForwardsStore } from "./store";
import { tunnel } from "./testKit";

const socks = (id: string, patch: Partial<ForwardTunnel> = {}): ForwardTunnel =>
  tunnel({ id, kind: "dynamic", bindPort: 1080, targetHost: null, targetPort: null, ...patch });

let core: ReturnType<typeof installScriptedCore> | undefined;
beforeEach(() => useForwardsStore.setState({ byId: {}, touched: new Set() }));
afterEach(() => {
  core?.uninstall();
  core = undefined;
  vi.restoreAllMocks();
});

describe("the tunnels mirror", () => {
  it("lists tunnels in arrival order, by session, and drops one on its closed event", () => {
    const s = useForwardsStore.getState();
    s.apply(socks("b"));
    s.apply(socks("a", { sessionId: "s2" }));
    s.apply(socks("c"));
    s.apply(socks("b", { connections: 2 }));
    expect(liveForwards(useForwardsStore.getState(), null).map((t) => t.id)).toEqual(["b", "a", "c"]);
    expect(liveForwards(useForwardsStore.getState(), "s1").map((t) => t.id)).toEqual(["b", "c"]);
    s.apply(socks("c", { status: "closed" }));
    expect(liveForwards(useForwardsStore.getState(), "s1").map((t) => t.id)).toEqual(["b"]);
  });

  it("keeps ended tunnels the core still lists at start", async () => {
    core = installScriptedCore({ forward_list: () => [socks("old", { status: "closed" }), socks("bad", { status: "failed", error: "x" })] });
    await useForwardsStore.getState().hydrate();
    expect(core.of("forward_list")).toEqual([{ sessionId: null }]);
    expect(Object.keys(useForwardsStore.getState().byId)).toEqual(["old", "bad"]);
  });
});

describe("waiting for a tunnel to settle", () => {
  // Each: what the store holds when the wait starts, what arrives later, and the outcome.
  const cases: { name: string; before: ForwardTunnel | null; later: (s: ReturnType<typeof useForwardsStore.getState>) => void; outcome: string }[] = [
    { name: "already listening", before: socks("t"), later: () => {}, outcome: "listening" },
    { name: "announced only after the answer", before: null, later: (s) => s.apply(socks("t")), outcome: "listening" },
    { name: "listening after the answer", before: socks("t", { status: "starting" }), later: (s) => s.apply(socks("t")), outcome: "listening" },
    {
      name: "failed after the answer",
      before: socks("t", { status: "starting" }),
      later: (s) => s.apply(socks("t", { status: "failed", error: "Address already in use (os error 98)" })),
      outcome: "Address already in use (os error 98)",
    },
    { name: "closed first", before: socks("t", { status: "starting" }), later: (s) => s.apply(socks("t", { status: "closed" })), outcome: "The tunnel was closed before it listened." },
    { name: "its session ended first", before: socks("t", { status: "starting" }), later: (s) => s.remove("t"), outcome: "The tunnel was closed before it listened." },
  ];
  it.each(cases)("$name", async ({ before, later, outcome }) => {
    if (before) useForwardsStore.getState().apply(before);
    const waiting = settledTunnel("t").then(
      (t) => t.status,
      (e: Error) => e.message,
    );
    later(useForwardsStore.getState());
    await expect(waiting).resolves.toBe(outcome);
  });

  it("gives up on a tunnel still starting at the limit", async () => {
    vi.useFakeTimers();
    try {
      useForwardsStore.getState().apply(socks("t", { status: "starting" }));
      const waiting = settledTunnel("t", 5000).catch((e: Error) => e.message);
      await vi.advanceTimersByTimeAsync(5000);
      await expect(waiting).resolves.toBe("The tunnel did not start listening within 5 s.");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("auto-start forwards", () => {
  it("opens the saved specs in order, skips autoStart false, and goes on after a failure", async () => {
    const seen: ForwardRequest[] = [];
    core = installScriptedCore({
      forward_open: (args) => {
        const r = args.request as ForwardRequest;
        seen.push(r);
        if (r.bindPort === 2) throw { kind: "invalid", message: "target port is required for local and remote forwards", data: null };
        return socks("x");
      },
    });
    const error = vi.spyOn(toast, "error");
    await startAutoForwards(
      {
        options: {
          port_forwards: [
            { kind: "local", bindPort: 1, targetHost: "db", targetPort: 5432, autoStart: true },
            { kind: "remote", bindHost: "0.0.0.0", bindPort: 2 },
            { kind: "local", bindPort: 3, targetHost: "x", targetPort: 4, autoStart: false },
            { kind: "dynamic", bindPort: 1080 },
          ],
        },
      },
      "s1",
    );
    expect(seen).toEqual([
      { kind: "local", bindHost: "127.0.0.1", bindPort: 1, targetHost: "db", targetPort: 5432 },
      { kind: "remote", bindHost: "0.0.0.0", bindPort: 2, targetHost: null, targetPort: null },
      { kind: "dynamic", bindHost: "127.0.0.1", bindPort: 1080, targetHost: null, targetPort: null },
    ]);
    expect(core.of("forward_open").every((a) => a.sessionId === "s1")).toBe(true);
    expect(error).toHaveBeenCalledWith("Could not open remote forward :2", {
      description: "target port is required for local and remote forwards",
    });
  });

  it("does nothing for a profile without saved forwards", async () => {
    core = installScriptedCore({});
    await startAutoForwards({ options: {} }, "s1");
    await startAutoForwards(undefined, "s1");
    expect(core.calls).toHaveLength(0);
  });
});
