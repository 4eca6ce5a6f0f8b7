import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { installScriptedCore } from "@/test/scriptedCore";
import type { ForwardRequest, ForwardTunnel } from "@/types/ipc";
import { liveForwards, startAutoForwards, useForwardsStore } from "./store";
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
