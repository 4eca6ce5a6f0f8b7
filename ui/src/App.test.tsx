import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { beforeAll, describe, expect, it } from "vitest";

// A fake desktop shell: the key-value store over a map, the OS service, and
// every other call recorded. Installed before the app's modules load, as the
// real shell injects its bridge before the page runs.
const kv = new Map<string, unknown>([["kavrin.settings", JSON.stringify({ state: { theme: "light", sidebarWidth: 300 }, version: 2 })]]);
const calls: { cmd: string; args: Record<string, unknown> }[] = [];
window.__KAVRIN__ = {
  invoke: async (cmd: string, args: object) => {
    const a = args as Record<string, unknown>;
    calls.push({ cmd, args: a });
    switch (cmd) {
      case "plugin:store|load":
        return 7;
      case "plugin:store|get":
        return kv.has(a.key as string) ? kv.get(a.key as string) : null;
      case "plugin:store|set":
        kv.set(a.key as string, a.value);
        return null;
      case "plugin:os|platform":
        return "linux";
      case "plugin:app|version":
        return "2.3.0";
      case "device_hostname":
        return "build-box";
      case "known_hosts_list":
        return [{ host: "web", port: 2222, keyType: "ssh-ed25519", fingerprint: "SHA256:abc", acceptedAt: new Date().toISOString() }];
      default:
        return Promise.reject({ kind: "invalid", message: `${cmd} is not available in this build.`, data: null });
    }
  },
};

let App: typeof import("./App").App;
let queryClient: typeof import("./lib/queryClient").queryClient;
let TooltipProvider: typeof import("./components/ui/controls").TooltipProvider;
let settings: typeof import("./stores/settings").useSettingsStore;
let persist: typeof import("./stores/persist");

beforeAll(async () => {
  ({ App } = await import("./App"));
  ({ queryClient } = await import("./lib/queryClient"));
  ({ TooltipProvider } = await import("./components/ui/controls"));
  ({ useSettingsStore: settings } = await import("./stores/settings"));
  persist = await import("./stores/persist");
  // The dialog is loaded on first opening; have the module ready so the test times the app, not the transform.
  await import("./features/settings/SettingsDialog");
  await (await import("./lib/platform")).initPlatform();
  await persist.whenHydrated(settings);
});

function renderApp() {
  return render(
    <QueryClientProvider client={queryClient}>
      <TooltipProvider>
        <App />
      </TooltipProvider>
    </QueryClientProvider>,
  );
}

const storedSettings = () => JSON.parse(kv.get("kavrin.settings") as string);

describe("the window", () => {
  it("lays out the title bar, rail, sidebar and welcome screen from the stored settings", () => {
    renderApp();
    expect(screen.getByTestId("titlebar")).toBeInTheDocument();
    expect(screen.getByTestId("activity-rail")).toBeInTheDocument();
    expect(screen.getByTestId("sidebar")).toHaveStyle({ width: "300px" });
    expect(screen.getByTestId("welcome")).toHaveTextContent("Welcome to Kavrin");
    expect(screen.getByTestId("window-close")).toBeInTheDocument();
    // Idle: no collapse button, no deploy or forwards panels.
    expect(screen.queryByTestId("rail-toggle-sidebar")).not.toBeInTheDocument();
    expect(screen.queryByTestId("rail-deploy")).not.toBeInTheDocument();
    expect(screen.getByText(/Press Ctrl\+K for the command palette/)).toBeInTheDocument();
    expect(calls.filter((c) => c.cmd === "plugin:store|load")).toEqual([
      { cmd: "plugin:store|load", args: { path: "kavrin.json", autoSave: 250 } },
    ]);
  });

  it("keeps the sidebar open when the active panel is clicked on the home screen", async () => {
    renderApp();
    await userEvent.click(screen.getByTestId("rail-servers"));
    expect(screen.getByTestId("sidebar")).toBeInTheDocument();
    await userEvent.click(screen.getByTestId("rail-snippets"));
    expect(screen.getByTestId("sidebar")).toHaveAttribute("data-panel", "snippets");
  });

  it("resizes the sidebar within 200-480 and stores every move", async () => {
    renderApp();
    const handle = screen.getByTestId("sidebar-resize");
    fireEvent.pointerDown(handle, { button: 0, clientX: 344 });
    fireEvent.pointerMove(window, { clientX: 10 });
    expect(settings.getState().sidebarWidth).toBe(200);
    fireEvent.pointerMove(window, { clientX: 2000 });
    expect(settings.getState().sidebarWidth).toBe(480);
    fireEvent.pointerMove(window, { clientX: 344 });
    fireEvent.pointerUp(window);
    fireEvent.pointerMove(window, { clientX: 100 });
    expect(settings.getState().sidebarWidth).toBe(300);
    await persist.persistHandle(settings).flush();
    expect(storedSettings().state.sidebarWidth).toBe(300);
  });

  it("opens Settings from the title bar and from Ctrl+,, and saves a changed setting to kavrin.json", async () => {
    const user = userEvent.setup();
    renderApp();
    await user.click(screen.getByTestId("titlebar-settings"));
    const dialog = await screen.findByTestId("settings-dialog");
    expect(within(dialog).getByTestId("settings-tab-appearance")).toHaveAttribute("data-state", "active");
    await user.click(within(dialog).getByTestId("settings-theme-dark"));
    expect(document.documentElement).toHaveClass("dark");
    await persist.persistHandle(settings).flush();
    expect(storedSettings()).toMatchObject({ version: 2, state: { theme: "dark" } });
    // The device name was filled from the computer's name.
    await waitFor(() => expect(within(dialog).getByTestId("settings-device-name")).toHaveValue("build-box"));

    await user.click(within(dialog).getByTestId("settings-tab-terminal"));
    await user.click(within(dialog).getByTestId("settings-font-fira"));
    await persist.persistHandle(settings).flush();
    expect(storedSettings().state.terminalFontFamily).toBe('"Fira Code", "SF Mono", ui-monospace, monospace');
    expect(document.documentElement.style.getPropertyValue("--font-mono")).toBe('"Fira Code", "SF Mono", ui-monospace, monospace');

    await user.click(within(dialog).getByTestId("settings-tab-privacy"));
    expect(await within(dialog).findByText("web:2222")).toBeInTheDocument();

    await user.keyboard("{Escape}");
    await waitFor(() => expect(screen.queryByTestId("settings-dialog")).not.toBeInTheDocument());
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: ",", ctrlKey: true }));
    });
    const again = await screen.findByTestId("settings-dialog");
    // Each opening starts on Appearance.
    expect(within(again).getByTestId("settings-tab-appearance")).toHaveAttribute("data-state", "active");
  });

  it("opens the assistant from the rail, signed out, with its send refused; workspaces ask for a sign-in", async () => {
    const user = userEvent.setup();
    renderApp();
    await user.click(screen.getByTestId("rail-ai"));
    const panel = await screen.findByTestId("ai-panel");
    expect(within(panel).getByTestId("ai-quota")).toHaveTextContent("Sign in to use AI");
    expect(within(panel).getByTestId("ai-input")).toHaveAttribute("placeholder", "Sign in first");
    expect(within(panel).getByTestId("ai-send")).toBeDisabled();
    await user.click(within(panel).getByRole("button", { name: "Close AI" }));
    expect(screen.queryByTestId("agent-panel")).not.toBeInTheDocument();
    await user.click(screen.getByTestId("rail-workspaces"));
    expect(screen.getByTestId("sidebar")).toHaveTextContent("Sign in to use workspaces");
  });
});

describe("the window with sessions", () => {
  const snap = (id: string, profileId: string | null, host = "web", jumpCount = 0) => ({
    id,
    profileId,
    host,
    port: 22,
    username: "deploy",
    banner: null,
    connectedAt: "2026-01-01T00:00:00+00:00",
    jumpCount,
    environment: { hostname: host, os: "Ubuntu", kernel: "6", homeDir: "/home/deploy", shell: "/bin/bash", cpuCores: 2 },
  });

  it("numbers tabs that share a name and follows the active session's kind on the rail", async () => {
    const { useSessionsStore } = await import("./stores/sessions");
    const sessions = useSessionsStore.getState();
    act(() => {
      sessions.add(snap("s1", "p1"), "");
      sessions.add(snap("s2", "p2", "web", 2), "");
      sessions.add(snap("loc", "local", "this-computer"), "This computer");
    });
    const user = userEvent.setup();
    renderApp();
    expect(screen.getByTestId("session-tab-s1")).toHaveTextContent("web 1");
    expect(screen.getByTestId("session-tab-s2")).toHaveTextContent("web 2 ↗2");

    // A local session: no deploy or forwards, only the terminal view.
    expect(screen.queryByTestId("rail-deploy")).not.toBeInTheDocument();
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "2", ctrlKey: true }));
    });
    expect(useSessionsStore.getState().sessions.loc.view).toBe("terminal");

    await user.click(screen.getByTestId("session-tab-s1"));
    expect(screen.getByTestId("rail-deploy")).toBeInTheDocument();
    expect(screen.getByTestId("session-view-tabs")).toBeInTheDocument();
    act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "3", ctrlKey: true }));
    });
    expect(useSessionsStore.getState().sessions.s1.view).toBe("monitor");

    // Clicking the shown panel collapses the sidebar while a session is active.
    await user.click(screen.getByTestId("rail-servers"));
    expect(screen.queryByTestId("sidebar")).not.toBeInTheDocument();
    expect(settings.getState().sidebarCollapsed).toBe(true);
    // Going home shows the sidebar again.
    await user.click(screen.getByTestId("tab-home"));
    expect(screen.getByTestId("sidebar")).toBeInTheDocument();
    expect(screen.getByTestId("welcome")).toBeInTheDocument();
  });
});
