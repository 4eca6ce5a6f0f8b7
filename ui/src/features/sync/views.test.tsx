import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { api } from "@/lib/api";
import { TooltipProvider } from "@/components/ui/controls";
import { DEFAULT_INVENTORY, emptyDirty, useInventoryStore } from "@/stores/inventory";
import { useAuthStore } from "@/features/account/persisted";
import { useSettingsStore } from "@/stores/settings";
import { TotpQr } from "@/features/account/TotpQr";
import { CloudStatusBanner } from "./CloudStatusBanner";
import { conflictsTitle, SyncConflictsBanner } from "./SyncConflictsBanner";
import { SyncStatus, syncTooltip } from "./SyncStatus";
import { exportInventory, exportTiming, recordAudit } from "./account";
import { resetReachabilityForTests, useCloudStore } from "./reachability";

vi.mock("sonner", () => import("@/test/toastMock"));

const sent: { method: string; path: string; body: unknown }[] = [];
let answer: (method: string, path: string) => { status: number; body: string } = () => ({ status: 200, body: "{}" });

beforeEach(() => {
  sent.length = 0;
  api.transport = async (method, path, _h, body) => {
    sent.push({ method, path, body: body === null ? null : JSON.parse(body) });
    return answer(method, path);
  };
  useInventoryStore.setState({ ...DEFAULT_INVENTORY, dirty: emptyDirty() });
  useAuthStore.setState({ tokens: { access: "a", refresh: "r" }, user: { id: "u" }, loaded: true });
  resetReachabilityForTests();
});

const wrap = (ui: React.ReactNode) => render(<TooltipProvider>{ui}</TooltipProvider>);

describe("the sync status icon", () => {
  it("tells loading, signed out, synced and failed apart", async () => {
    const onSignIn = vi.fn();
    useAuthStore.setState({ loaded: false });
    const { rerender } = wrap(<SyncStatus onSignIn={onSignIn} />);
    expect(screen.getByLabelText("Loading account")).toBeInTheDocument();
    act(() => useAuthStore.setState({ loaded: true, tokens: null }));
    rerender(<TooltipProvider><SyncStatus onSignIn={onSignIn} /></TooltipProvider>);
    await userEvent.click(screen.getByLabelText("Sign in to sync"));
    expect(onSignIn).toHaveBeenCalled();
    act(() => useAuthStore.setState({ tokens: { access: "a", refresh: "r" } }));
    expect(screen.getByLabelText("Synced")).toBeInTheDocument();
    act(() => useInventoryStore.setState({ lastSyncError: "boom" }));
    expect(screen.getByLabelText("Retry sync")).toBeEnabled();
    act(() => useCloudStore.setState({ browserOnline: false }));
    expect(screen.getByLabelText("Retry sync")).toBeDisabled();
    // With both, the tooltip tells the sync error.
    expect(syncTooltip("boom", "offline")).toBe("Sync failed: boom. Click to try again.");
    expect(syncTooltip(null, "offline")).toBe("You're offline. Sync and AI will resume when the network is back.");
    expect(syncTooltip(null, "unreachable")).toBe("Kavrin Cloud is unreachable. Click to try again.");
  });
});

describe("the banners", () => {
  it("the cloud banner shows the issue, hides when dismissed and comes back when the issue changes", async () => {
    wrap(<CloudStatusBanner />);
    expect(screen.queryByTestId("cloud-banner")).toBeNull();
    act(() => useCloudStore.setState({ browserOnline: false }));
    expect(screen.getByText("You're offline")).toBeInTheDocument();
    expect(screen.queryByText("Retry")).toBeNull();
    await userEvent.click(screen.getByLabelText("Dismiss"));
    expect(screen.queryByTestId("cloud-banner")).toBeNull();
    act(() => useCloudStore.setState({ browserOnline: true, reachable: false, dismissedKind: null }));
    expect(screen.getByText("Kavrin Cloud is unreachable")).toBeInTheDocument();
    expect(screen.getByText("Retry")).toBeInTheDocument();
  });

  it("the conflicts banner lists each entry with its choices, and Later leaves the local record and its pending edit", async () => {
    expect([conflictsTitle(1), conflictsTitle(2)]).toEqual(["1 sync conflict", "2 sync conflicts"]);
    const rec = { id: "x", label: "web-1", deletedAt: null };
    useInventoryStore.setState({
      servers: { x: rec },
      conflicts: [
        { resource: "servers", id: "x", label: "web-1", local: rec, remote: { ...rec, label: "web-cloud" } },
        { resource: "folders", id: "f", label: "prod", local: null, remote: null },
      ],
      dirty: { ...emptyDirty(), servers: ["x"] },
    });
    wrap(<SyncConflictsBanner />);
    expect(screen.getByText("2 sync conflicts")).toBeInTheDocument();
    expect(screen.getByText("servers: web-1")).toBeInTheDocument();
    await userEvent.click(screen.getAllByText("Later")[0]!);
    expect(screen.getByText("1 sync conflict")).toBeInTheDocument();
    expect(useInventoryStore.getState().servers.x).toBe(rec);
    expect(useInventoryStore.getState().dirty.servers).toEqual(["x"]);
    await userEvent.click(screen.getByLabelText("Dismiss all conflicts"));
    expect(screen.queryByTestId("conflicts-banner")).toBeNull();
  });
});

describe("audit events and exports", () => {
  it("records connections only when signed in, naming a sealed server by its placeholders", () => {
    useSettingsStore.setState({ deviceName: "laptop" });
    recordAudit("connect", { id: "s1", label: "db-prod", host: "10.0.0.7", port: 2222 });
    recordAudit("disconnect", { id: "s2", label: "secret-box", host: "10.9.9.9", port: 22, metadataCiphertext: "sealed" });
    useAuthStore.setState({ tokens: null });
    recordAudit("connect", { id: "s1", label: "db-prod", host: "10.0.0.7", port: 2222 });
    expect(sent.map((s) => s.body)).toEqual([
      { action: "connect", server_id: "s1", server_label: "db-prod", host: "10.0.0.7:2222", device_name: "laptop", detail: {} },
      { action: "disconnect", server_id: "s2", server_label: "Encrypted server", host: "0.0.0.0:22", device_name: "laptop", detail: {} },
    ]);
  });

  it("in paranoid mode names a server by placeholders even when its sealed profile is gone (deleted before the disconnect)", () => {
    useSettingsStore.setState({ paranoidMode: true });
    try {
      recordAudit("disconnect", { id: "s3", label: "deleted-box", host: "10.7.7.7", port: 2200, metadataCiphertext: undefined });
    } finally {
      useSettingsStore.setState({ paranoidMode: false });
    }
    expect(sent.map((s) => s.body)).toEqual([{ action: "disconnect", server_id: "s3", server_label: "Encrypted server", host: "0.0.0.0:22", device_name: expect.any(String), detail: {} }]);
  });

  it("an export that stays pending fails with its text; a failed one with its own", async () => {
    exportTiming.waitMs = 1;
    answer = (m) => ({ status: m === "POST" ? 201 : 200, body: '{"id":"abcdef1234","status":"pending"}' });
    await expect(exportInventory()).rejects.toThrow("Export did not finish.");
    expect(sent.filter((s) => s.method === "GET")).toHaveLength(40);
    answer = () => ({ status: 200, body: '{"id":"abcdef1234","status":"failed","error":"Quota exceeded"}' });
    await expect(exportInventory()).rejects.toThrow("Quota exceeded");
    answer = () => ({ status: 200, body: "{}" });
  });
});

describe("the authenticator QR code", () => {
  it("is drawn in cells of 4 units with a border of 2 modules", () => {
    wrap(<TotpQr url="otpauth://totp/Kavrin:a@b.c?secret=JBSWY3DPEHPK3PXP&issuer=Kavrin" />);
    const svg = screen.getByRole("img", { name: "Authenticator QR code" });
    const side = Number(svg.getAttribute("width"));
    // Version 4 or 5 at level M for this length: 33 or 37 modules, plus the border of 2 on each side.
    expect([37 * 4, 41 * 4]).toContain(side);
    expect(svg.querySelector("path")?.getAttribute("fill")).toBe("#111");
    expect(svg.querySelector("path")?.getAttribute("d")).toMatch(/^M8 8h4v4h-4z/);
  });
});
