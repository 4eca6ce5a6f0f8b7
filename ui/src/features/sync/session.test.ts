import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "@/lib/api";
import { DEFAULT_INVENTORY, emptyDirty, useInventoryStore } from "@/stores/inventory";
import { useAuthStore } from "@/features/account/persisted";
import { saveServer } from "@/features/inventory/store";
import { startCloudDouble, totpCode, totpSecretOf, type CloudDouble } from "@/test/cloudDouble";
import { toasts } from "@/test/toastMock";
import { syncThisDevice } from "./account";
import { startAutoSync } from "./autoSync";
import { PUSH_BATCH, syncNow } from "./engine";
import * as session from "./session";

vi.mock("sonner", () => import("@/test/toastMock"));
// The vault is tested on its own; here only what the session asks of it counts.
const vaultCalls = vi.hoisted(() => ({
  forgetAccount: vi.fn(),
  onAuthSessionStart: vi.fn(async (_pw: string) => {}),
  onAuthSessionEnd: vi.fn(async () => {}),
  ensureAccountWrap: vi.fn(async (_pw: string) => {}),
  unlockWithAccountPassword: vi.fn(async (_pw: string) => false),
  isUnlocked: vi.fn(() => true),
  protectionLevel: vi.fn(() => "off"),
  pullParameters: vi.fn(async () => {}),
  ensureReady: vi.fn(async () => true),
  cloudVault: { fetch: null, put: null, rotate: null },
}));
vi.mock("@/features/vault", async () => ({ ...(await import("@/features/vault/persisted")), vault: vaultCalls }));
vi.mock("@/features/settings/theme", () => ({ ensureDeviceName: async () => "test box" }));

let double: CloudDouble;
let n = 0;
const PW = "long enough pw";

beforeAll(async () => {
  double = await startCloudDouble();
  api.transport = double.transport;
});
afterAll(() => double.stop());

beforeEach(async () => {
  await session.logout();
  useInventoryStore.setState({ ...DEFAULT_INVENTORY, dirty: emptyDirty() });
  toasts.length = 0;
  for (const f of Object.values(vaultCalls)) if (typeof f === "function" && "mockClear" in f) f.mockClear();
  double.faults([]);
});

const email = () => `session${++n}@test.example`;

describe("signing in", () => {
  it("a two-factor sign-in starts the session only after the code, handing the vault the kept password", async () => {
    const who = email();
    await session.register(who, PW, "S");
    const { secret } = await session.totpSetup();
    await session.totpEnable(totpCode(secret));
    expect(totpSecretOf(double, who)).toBe(secret);
    await session.logout();
    vaultCalls.onAuthSessionStart.mockClear();

    const challenge = await session.login(who, PW);
    expect(challenge).toEqual(expect.any(String));
    expect(useAuthStore.getState().tokens).toBeNull();
    expect(vaultCalls.onAuthSessionStart).not.toHaveBeenCalled();
    await session.completeMfaLogin(challenge!, totpCode(secret));
    expect(useAuthStore.getState()).toMatchObject({ user: { email: who, totpEnabled: true } });
    expect(useAuthStore.getState().tokens).not.toBeNull();
    expect(vaultCalls.onAuthSessionStart).toHaveBeenCalledWith(PW);
  });

  it("another account's sign-in wipes this device's copy and tells so; the same account again wipes nothing", async () => {
    const first = email();
    await session.register(first, PW, "A");
    saveServer({ label: "of A", host: "a.example" });
    await session.logout();
    const second = email();
    await session.register(second, PW, "B");
    expect(Object.keys(useInventoryStore.getState().servers)).toEqual([]);
    expect(vaultCalls.forgetAccount).toHaveBeenCalledTimes(1);
    expect(toasts.map((t) => t[1])).toContain("Signed in as a different account");
    saveServer({ label: "of B", host: "b.example" });
    await session.logout();
    await session.login(second, PW);
    expect(Object.keys(useInventoryStore.getState().servers)).toHaveLength(1);
    expect(vaultCalls.forgetAccount).toHaveBeenCalledTimes(1);
  });
});

describe("signing in with the automatic sync running", () => {
  it("another account's sign-in still forgets the previous vault and tells so, though the tokens' arrival starts a run at once", async () => {
    const stop = startAutoSync();
    try {
      const first = email();
      await session.register(first, PW, "A");
      saveServer({ label: "of A", host: "a2.example" });
      const idle = () => vi.waitFor(() => expect(useInventoryStore.getState().syncing).toBe(false), { timeout: 10_000 });
      await idle();
      await session.logout();
      await idle();
      await session.register(email(), PW, "B");
      expect(Object.keys(useInventoryStore.getState().servers)).toEqual([]);
      expect(vaultCalls.forgetAccount).toHaveBeenCalledTimes(1);
      expect(toasts.map((t) => t[1])).toContain("Signed in as a different account");
    } finally {
      stop();
    }
  });
});

describe("ending a session", () => {
  it("sign-out ends the session even when the service does not answer", async () => {
    await session.register(email(), PW, "S");
    await syncThisDevice();
    expect(useAuthStore.getState().deviceId).toEqual(expect.any(String));
    double.faults([{ path: "/api/v1/auth/logout", status: 503, body: "down" }]);
    await session.logout();
    expect(useAuthStore.getState()).toMatchObject({ tokens: null, user: null, deviceId: null });
    expect(vaultCalls.onAuthSessionEnd).toHaveBeenCalled();
  });

  it("a refresh the service refuses expires the session once, keeping the device id", async () => {
    await session.register(email(), PW, "S");
    await syncThisDevice();
    const deviceId = useAuthStore.getState().deviceId;
    useAuthStore.setState({ tokens: { access: "stale", refresh: "revoked" } });
    await expect(api.request("/api/v1/auth/me")).rejects.toMatchObject({ status: 401 });
    await vi.waitFor(() => expect(useAuthStore.getState().user).toBeNull());
    expect(useAuthStore.getState()).toMatchObject({ tokens: null, deviceId });
    await session.expireSession();
    expect(toasts.filter((t) => t[1] === "Session expired")).toHaveLength(1);
  });
});

describe("a sync run belongs to its account", () => {
  it("a pull held at the service past Erase data brings nothing back, and the next account adopts nothing", async () => {
    const first = email();
    await session.register(first, PW, "A");
    saveServer({ label: "a-one", host: "one.example" });
    saveServer({ label: "a-two", host: "two.example" });
    await syncNow();
    expect(useInventoryStore.getState().dirty.servers).toEqual([]);
    // This device forgets what it holds, so the next pull brings both servers again: slowly.
    useInventoryStore.setState({ servers: {}, syncCursor: null, lastSyncAt: null });
    double.faults([{ method: "GET", path: "/api/v1/sync/pull", delay_ms: 1_500, times: 1 }]);
    const before = double.requests().length;
    const run = syncNow();
    await vi.waitFor(() => expect(double.requests().slice(before)).toContain("GET /api/v1/sync/pull"), { timeout: 5_000 });
    await session.logout();
    await session.eraseLocalDeviceData();
    expect(useInventoryStore.getState().syncing).toBe(false);
    await run;
    expect(useInventoryStore.getState()).toMatchObject({ servers: {}, ownerId: null, lastSyncError: null, syncing: false });

    const second = email();
    await session.register(second, PW, "B");
    await syncNow();
    expect(Object.keys(useInventoryStore.getState().servers)).toEqual([]);
    expect(useInventoryStore.getState().ownerId).toBe(useAuthStore.getState().user!.id);
  });

  it("a push under way when the account signs out sends none of its later batches with the next account's token", async () => {
    await session.register(email(), PW, "A");
    for (let i = 0; i < PUSH_BATCH + 3; i++) saveServer({ label: `s${i}`, host: `h${i}.example` });
    double.faults([{ method: "POST", path: "/api/v1/sync/push", delay_ms: 1_000, times: 1 }]);
    const before = double.requests().length;
    const run = syncNow();
    await vi.waitFor(() => expect(double.requests().slice(before)).toContain("POST /api/v1/sync/push"), { timeout: 5_000 });
    await session.logout();
    await session.register(email(), PW, "B");
    await run;
    expect(double.requests().slice(before).filter((l) => l.startsWith("POST /api/v1/sync/push"))).toHaveLength(1);
    expect(Object.keys(useInventoryStore.getState().servers)).toEqual([]);
  });
});

describe("this device on the account", () => {
  it("registers once, and registers anew when the service forgot the device", async () => {
    await session.register(email(), PW, "S");
    await Promise.all([syncThisDevice(), syncThisDevice()]);
    const first = useAuthStore.getState().deviceId!;
    let list = await session.listDevices();
    expect(list).toMatchObject([{ id: first, name: "test box", platform: "linux" }]);
    // The service no longer knows the id (revoked elsewhere): the update meets 404 and registers again.
    useAuthStore.setState({ deviceId: "forgotten-by-the-service" });
    const log = double.requests().length;
    await syncThisDevice();
    expect(double.requests().slice(log, log + 2)).toEqual(["PATCH /api/v1/auth/devices/forgotten-by-the-service/", "POST /api/v1/auth/devices/"]);
    list = await session.listDevices();
    expect(list).toHaveLength(2);
    expect(useAuthStore.getState().deviceId).toBe(list[1]!.id);
    expect(list[1]!.id).not.toBe(first);
  });

  it("a password change at protection level off re-wraps the vault under the new password", async () => {
    const who = email();
    await session.register(who, PW, "S");
    await syncThisDevice();
    await session.changePassword(PW, "an even longer pw");
    expect(vaultCalls.ensureAccountWrap).toHaveBeenCalledWith("an even longer pw");
    expect(toasts.map((t) => t[1])).not.toContain("Could not bind this device");
    await session.logout();
    await expect(session.login(who, PW)).rejects.toMatchObject({ status: 401 });
    expect(await session.login(who, "an even longer pw")).toBeNull();
  });
});
