import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { QueryClientProvider } from "@tanstack/react-query";
import { api } from "@/lib/api";
import { queryClient } from "@/lib/queryClient";
import { TooltipProvider } from "@/components/ui/controls";
import { DEFAULT_INVENTORY, emptyDirty, useInventoryStore } from "@/stores/inventory";
import { syncNow } from "@/features/sync/engine";
import { startCloudDouble, type CloudDouble } from "@/test/cloudDouble";
import { toasts } from "@/test/toastMock";
import { AccountDialog } from "./AccountDialog";
import { useAuthStore } from "./persisted";

vi.mock("sonner", () => import("@/test/toastMock"));
const cloud = vi.hoisted(() => ({ url: "http://127.0.0.1:9" }));
vi.mock("@/lib/product", async (original) => ({ ...(await original<object>()), apiUrlSetting: async () => cloud.url }));
const vaultCalls = vi.hoisted(() => ({
  forgetAccount: vi.fn(),
  onAuthSessionStart: vi.fn(async () => {}),
  onAuthSessionEnd: vi.fn(async () => {}),
  pullParameters: vi.fn(async () => {}),
  ensureReady: vi.fn(async () => true),
  protectionLevel: () => "off",
  isUnlocked: () => true,
  cloudVault: { fetch: null, put: null, rotate: null },
}));
vi.mock("@/features/vault", async () => ({ ...(await import("@/features/vault/persisted")), vault: vaultCalls }));

const sent: { method: string; path: string; body: Record<string, unknown> | null }[] = [];
const USER = { id: "u1", email: "a@b.example", email_verified: true, totp_enabled: true };

beforeEach(() => {
  sent.length = 0;
  cloud.url = "http://127.0.0.1:9";
  useAuthStore.setState({ tokens: null, user: null, deviceId: null, loaded: true });
  useInventoryStore.setState({ ...DEFAULT_INVENTORY, dirty: emptyDirty() });
  api.transport = async (method, path, _h, body) => {
    const b = body === null ? null : (JSON.parse(body) as Record<string, unknown>);
    sent.push({ method, path, body: b });
    if (path === "/api/v1/auth/login") return { status: 200, body: '{"mfa_required":true,"mfa_token":"chal"}' };
    if (path === "/api/v1/auth/login/totp") return { status: 200, body: JSON.stringify({ access: "a", refresh: "r", user: USER }) };
    if (path.startsWith("/api/v1/sync/pull")) return { status: 200, body: "{}" };
    if (path === "/api/v1/auth/me") return { status: 200, body: JSON.stringify(USER) };
    if (path === "/api/v1/auth/devices/") return { status: 200, body: "[]" };
    return { status: 404, body: '{"error":{"code":"not_found","message":"no"}}' };
  };
});

function Host() {
  const [open, setOpen] = useState(true);
  return (
    <QueryClientProvider client={queryClient}>
      <TooltipProvider>
        <button onClick={() => setOpen(true)}>open account</button>
        <AccountDialog open={open} onOpenChange={setOpen} />
      </TooltipProvider>
    </QueryClientProvider>
  );
}

describe("the account dialog", () => {
  it("a sign-in that asks for a code switches to the code; Back forgets the challenge; the code finishes the sign-in", async () => {
    const user = userEvent.setup();
    render(<Host />);
    await user.type(await screen.findByTestId("auth-email"), "  a@b.example ");
    await user.type(screen.getByTestId("auth-password"), " pw with blanks {Enter}");
    expect(await screen.findByText("Two-factor authentication")).toBeInTheDocument();
    expect(sent[0]!.body).toEqual({ email: "a@b.example", password: " pw with blanks " });
    await user.click(screen.getByText("Back"));
    expect(screen.getByText("Sync across devices")).toBeInTheDocument();
    await user.click(screen.getByText("Sign in"));
    await user.type(await screen.findByTestId("auth-code"), " 123456 {Enter}");
    await waitFor(() => expect(screen.queryByTestId("account-dialog")).toBeNull());
    expect(sent.find((s) => s.path === "/api/v1/auth/login/totp")!.body).toEqual({ mfa_token: "chal", code: "123456" });
    expect(vaultCalls.onAuthSessionStart).toHaveBeenCalledWith(" pw with blanks ");
    expect(useAuthStore.getState().tokens).toEqual({ access: "a", refresh: "r" });
    // Opened again: the account view, not the loading view.
    await user.click(screen.getByText("open account"));
    expect(await screen.findByText("Your account")).toBeInTheDocument();
    expect(screen.getByTestId("account-email")).toHaveTextContent("a@b.example");
    expect(screen.getByTestId("account-2fa")).toHaveTextContent("On");
    // Update password stays off for a new password of 9 characters.
    await user.type(screen.getByTestId("pw-current"), "old password");
    await user.type(screen.getByTestId("pw-new"), "123456789");
    await user.type(screen.getByTestId("pw-confirm"), "123456789");
    expect(screen.getByTestId("pw-update")).toBeDisabled();
    await user.type(screen.getByTestId("pw-new"), "0");
    await user.type(screen.getByTestId("pw-confirm"), "0");
    expect(screen.getByTestId("pw-update")).toBeEnabled();
  });

  it("says so when this build has no cloud service", async () => {
    cloud.url = "";
    render(<Host />);
    expect(await screen.findByTestId("account-not-configured")).toHaveTextContent("The cloud service is not configured in this build.");
    expect(screen.queryByTestId("auth-email")).toBeNull();
  });

  it("a reset whose passwords differ says so and sends nothing", async () => {
    const user = userEvent.setup();
    render(<Host />);
    await user.click(await screen.findByText("Forgot password?"));
    await user.click(screen.getByText("I already have a token"));
    await user.type(screen.getByTestId("auth-resetToken"), "tok");
    await user.type(screen.getByTestId("auth-newPassword"), "one long password");
    await user.type(screen.getByTestId("auth-confirmPassword"), "another password{Enter}");
    expect(await screen.findByTestId("auth-error")).toHaveTextContent("Passwords do not match.");
    expect(sent).toEqual([]);
  });
});

describe("finishing a sign-in against the service", () => {
  let double: CloudDouble;
  let n = 0;
  beforeAll(async () => {
    double = await startCloudDouble();
  });
  afterAll(() => double.stop());
  beforeEach(() => {
    api.transport = double.transport;
    double.faults([]);
    toasts.length = 0;
  });

  async function signInThroughTheDialog(failFirstPull: boolean, failVault = false) {
    const email = `finish${++n}@test.example`;
    await api.request("/api/v1/auth/register", { method: "POST", auth: false, body: { email, password: "long enough pw", displayName: "F" } });
    if (failFirstPull) double.faults([{ method: "GET", path: "/api/v1/sync/pull", status: 500, body: "", delay_ms: 400, times: 1 }]);
    if (failVault) vaultCalls.onAuthSessionStart.mockRejectedValueOnce(new Error("The vault could not be opened."));
    // As the automatic sync does: the tokens' arrival starts a run at once.
    const stop = useAuthStore.subscribe((st, prev) => {
      if (st.tokens && !prev.tokens) void syncNow();
    });
    try {
      const user = userEvent.setup();
      render(<Host />);
      await user.type(await screen.findByTestId("auth-email"), email);
      await user.type(screen.getByTestId("auth-password"), "long enough pw{Enter}");
      await waitFor(() => expect(screen.queryByTestId("account-dialog")).toBeNull(), { timeout: 5_000 });
    } finally {
      stop();
    }
    return toasts.filter((t) => t[1] === "Signed in" || t[1] === "Signed in, but sync did not finish").map((t) => [t[1], (t[2] as { description?: string } | undefined)?.description ?? null]);
  }

  it.each([
    ["the first sync fails", true, false, [["Signed in, but sync did not finish", "Internal Server Error"]]],
    ["the vault step after the tokens fails", false, true, [["Signed in, but sync did not finish", "The vault could not be opened."]]],
    ["everything goes through", false, false, [["Signed in", null]]],
  ] as [string, boolean, boolean, [string, string | null][]][])("waits for the sign-in's own sync and tells how it ended: %s", async (_what, failPull, failVault, want) => {
    expect(await signInThroughTheDialog(failPull, failVault)).toEqual(want);
    expect(useAuthStore.getState().tokens).not.toBeNull();
  });
});

