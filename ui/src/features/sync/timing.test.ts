import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "@/lib/api";
import { DEFAULT_INVENTORY, emptyDirty, useInventoryStore } from "@/stores/inventory";
import { useAuthStore } from "@/features/account/persisted";
import { saveServer } from "@/features/inventory/store";

vi.mock("sonner", () => import("@/test/toastMock"));
const engine = vi.hoisted(() => ({ runs: 0, fail: false }));
vi.mock("./engine", () => ({
  claimFor: () => false,
  syncNow: vi.fn(async () => {
    engine.runs++;
    const { useInventoryStore: inv } = await import("@/stores/inventory");
    inv.setState({ lastSyncError: engine.fail ? "down" : null });
  }),
}));
vi.mock("@/features/vault/store", async (original) => ({ ...(await original<object>()), pullParameters: async () => {} }));

const { startAutoSync } = await import("./autoSync");
const { resetReachabilityForTests, setCloudResync, useCloudStore, probe, noteCloudError, dismissCloudIssue, cloudBannerKind } = await import("./reachability");
const { syncNow } = await import("./engine");
const { ApiRequestError } = await import("@/lib/api");

beforeEach(() => {
  vi.useFakeTimers();
  engine.runs = 0;
  engine.fail = false;
  useInventoryStore.setState({ ...DEFAULT_INVENTORY, dirty: emptyDirty(), ownerId: "u" });
  useAuthStore.setState({ tokens: { access: "a", refresh: "r" }, user: { id: "u" } });
  resetReachabilityForTests();
  setCloudResync(syncNow);
});
afterEach(() => vi.useRealTimers());

describe("auto-sync", () => {
  it("runs at start, once for a burst of edits 1.5 s after the last, never closer than 3 s, and every minute", async () => {
    const stop = startAutoSync();
    expect(startAutoSync()).toBe(stop);
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.runs).toBe(1);
    for (let i = 0; i < 5; i++) {
      saveServer({ label: `s${i}`, host: "h" });
      await vi.advanceTimersByTimeAsync(500);
    }
    expect(engine.runs).toBe(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(engine.runs).toBe(2);
    // A focus 1 s later is held back to 3 s after the last start.
    await vi.advanceTimersByTimeAsync(1000);
    window.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(1900);
    expect(engine.runs).toBe(2);
    await vi.advanceTimersByTimeAsync(200);
    expect(engine.runs).toBe(3);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(engine.runs).toBe(4);
    stop();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(engine.runs).toBe(4);
  });

  it("tries a failed run again after 10 s and starts one at sign-in; nothing while signed out", async () => {
    engine.fail = true;
    const stop = startAutoSync();
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.runs).toBe(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(engine.runs).toBe(2);
    engine.fail = false;
    useAuthStore.setState({ tokens: null });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(engine.runs).toBe(2);
    useAuthStore.setState({ tokens: { access: "a", refresh: "r" } });
    await vi.advanceTimersByTimeAsync(0);
    expect(engine.runs).toBe(3);
    stop();
  });
});

describe("reachability", () => {
  it("a 503 shows the unreachable banner; the probe retries every 15 s and the recovery starts a sync", async () => {
    let healthy = false;
    let probes = 0;
    api.transport = async (_m, path) => {
      if (path === "/api/v1/meta/health") probes++;
      return healthy ? { status: 200, body: "{}" } : { status: 503, body: "" };
    };
    noteCloudError(new ApiRequestError(503, "unknown", "Service Unavailable"));
    expect(useCloudStore.getState().reachable).toBe(false);
    expect(cloudBannerKind(true, true, false)).toBe("unreachable");
    await vi.advanceTimersByTimeAsync(15_000);
    expect(probes).toBe(1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(probes).toBe(2);
    expect(engine.runs).toBe(0);
    healthy = true;
    await vi.advanceTimersByTimeAsync(15_000);
    expect(useCloudStore.getState().reachable).toBe(true);
    expect(engine.runs).toBe(1);
    // Reachable: the next probe waits a minute.
    await vi.advanceTimersByTimeAsync(30_000);
    expect(probes).toBe(3);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(probes).toBe(4);
  });

  it("a dismissal lasts while the issue stays; offline then unreachable brings the banner back", async () => {
    useCloudStore.setState({ browserOnline: false });
    dismissCloudIssue();
    expect(useCloudStore.getState().dismissedKind).toBe("offline");
    await probe(true);
    expect(useCloudStore.getState().dismissedKind).toBe("offline");
    useCloudStore.setState({ browserOnline: true });
    noteCloudError(new Error("network error: Connection refused"));
    expect(useCloudStore.getState()).toMatchObject({ reachable: false, dismissedKind: null });
    // Signed out: no banner even offline, and no probe.
    expect(cloudBannerKind(false, false, false)).toBeNull();
  });
});
