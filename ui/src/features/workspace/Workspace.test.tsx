import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { queryClient } from "@/lib/queryClient";
import { TooltipProvider } from "@/components/ui/controls";
import { installScriptedCore } from "@/test/scriptedCore";
import { useSessionsStore } from "@/stores/sessions";
import { useConnectionStore } from "@/features/connection/store";
import { resetConnectionState } from "@/features/connection/reconnect";
import { sessionSnapshot } from "@/test/snapshots";
import { Workspace } from "./Workspace";
import { filesPaneStart, serviceLabel } from "./model";
import * as registry from "@/features/terminal/registry";
import { emulatorSettled } from "@/features/terminal/registry";

const snap = (id: string, profileId: string | null, host = "web.lan") =>
  sessionSnapshot(id, profileId, { host, port: 2222, username: "deploy", jumpCount: 1, environment: { hostname: "w", os: "Debian", kernel: "6", homeDir: "/home/deploy", shell: "/bin/bash", cpuCores: 1 } });

let core: ReturnType<typeof installScriptedCore>;
beforeEach(() => {
  core = installScriptedCore({
    local_home: () => "/root",
    local_list: (a) => ({ path: a.path, entries: [] }),
    sftp_list: (a) => ({ path: a.path, entries: [] }),
    sftp_home: () => "/home/deploy",
    services_probe: () => [],
    services_catalogue: () => [],
  });
  resetConnectionState();
  useSessionsStore.setState({ sessions: {}, order: [], activeSessionId: null, broadcastEnabled: false, broadcastTargets: [] });
  useConnectionStore.setState({ reconnecting: [], retryAt: {} });
});
// The terminal view starts loading xterm.js on mount; the file must not end while that import is
// still in flight, or the torn-down worker reports it as an unhandled error.
afterAll(() => emulatorSettled());

afterEach(() => {
  core.uninstall();
  vi.useRealTimers();
});

const show = (id: string, onSelectView = () => {}) =>
  render(
    <QueryClientProvider client={queryClient}>
      <TooltipProvider>
        <Workspace sessionId={id} onSelectView={onSelectView} />
      </TooltipProvider>
    </QueryClientProvider>,
  );

describe("the session workspace", () => {
  it("renders nothing for an unknown session", () => {
    const { container } = show("nope");
    expect(container).toBeEmptyDOMElement();
  });

  it("shows the local session's terminal surface without view tabs or status line, whatever its view says", () => {
    act(() => {
      useSessionsStore.getState().add(snap("loc", "local", "this-computer"), "This computer");
      useSessionsStore.getState().setView("loc", "services");
    });
    show("loc");
    expect(screen.getByTestId("workspace-terminals")).toBeInTheDocument();
    expect(screen.queryByTestId("session-view-tabs")).not.toBeInTheDocument();
    expect(screen.queryByTestId("session-status")).not.toBeInTheDocument();
    expect(screen.queryByTestId("metrics-status")).not.toBeInTheDocument();
  });

  it("gives a remote session view tabs, a status line and the chosen surface", async () => {
    act(() => useSessionsStore.getState().add(snap("s1", "p1"), "web"));
    const onSelect = vi.fn();
    show("s1", onSelect);
    expect(screen.getByTestId("session-status")).toHaveTextContent("Connected");
    expect(screen.getByTestId("session-status")).toHaveTextContent("deploy@web.lan:2222 via 1 jump hop");
    expect(screen.getByTestId("workspace-files")).toBeInTheDocument();
    expect(screen.queryByTestId("connection-banner")).not.toBeInTheDocument();
    await userEvent.setup().click(screen.getByTestId("session-view-services"));
    expect(onSelect).toHaveBeenCalledWith("services");
    act(() => useSessionsStore.getState().setView("s1", "services"));
    // The view for the session's profile, labelled with its host while the inventory has no such profile.
    expect(screen.getByTestId("services-label")).toHaveTextContent("web.lan");
    expect(core.of("services_probe")).toContainEqual({ sessionId: "s1" });
    expect(screen.getByTestId("metrics-status")).toHaveTextContent("Collecting telemetry…");
    act(() => useSessionsStore.getState().setView("s1", "monitor"));
    expect(screen.getByTestId("monitor")).toBeInTheDocument();
    expect(screen.getByTestId("metrics-status")).toBeInTheDocument();
  });

  it("keeps the tab through a drop with a banner that counts down to the next attempt", () => {
    vi.useFakeTimers({ now: 1_000_000 });
    act(() => {
      useSessionsStore.getState().add(snap("s1", "p1"), "web");
      useSessionsStore.getState().setConnectionState("s1", "reconnecting");
      useConnectionStore.setState({ reconnecting: ["s1"], retryAt: { s1: 1_000_000 + 4_000 } });
    });
    show("s1");
    expect(screen.getByTestId("workspace")).toHaveAttribute("data-connection-state", "reconnecting");
    expect(screen.getByTestId("connection-banner-text")).toHaveTextContent("Connection lost — next attempt in 4 s.");
    act(() => vi.advanceTimersByTime(1_000));
    expect(screen.getByTestId("connection-banner-text")).toHaveTextContent("next attempt in 3 s.");
    expect(screen.getByTestId("banner-retry")).toBeInTheDocument();
    expect(screen.getByTestId("banner-stop")).toBeInTheDocument();
    expect(screen.getByTestId("session-status")).toHaveTextContent("Reconnecting");

    act(() => useSessionsStore.getState().setConnectionState("s1", "offline"));
    expect(screen.getByTestId("banner-reconnect")).toBeInTheDocument();
    expect(screen.getByTestId("session-status")).toHaveTextContent("Offline");
    act(() => useSessionsStore.getState().setConnectionState("s1", "live"));
    expect(screen.queryByTestId("connection-banner")).not.toBeInTheDocument();
  });
});

describe("the files pane of a new session", () => {
  it("joins once the session's first shell has shown output, and at once when the session is shown again", async () => {
    act(() => {
      useSessionsStore.getState().add(snap("f1", "p1"), "web");
      useSessionsStore.getState().addTerminal("f1", { id: "ft", title: "Shell 1", exited: false });
    });
    registry.acquire("f1", "ft");
    await registry.whenReady("ft");
    const first = show("f1");
    expect(screen.queryByTestId("file-manager")).not.toBeInTheDocument();
    registry.write("ft", btoa("$ "));
    expect(await screen.findByTestId("file-manager")).toBeInTheDocument();
    first.unmount();
    show("f1");
    expect(screen.getByTestId("file-manager")).toBeInTheDocument();
    registry.disposeSession("f1");
  });

  it("joins after a short wait when no shell shows output", async () => {
    act(() => useSessionsStore.getState().add(snap("f2", "p1"), "web"));
    show("f2");
    expect(screen.queryByTestId("file-manager")).not.toBeInTheDocument();
    expect(await screen.findByTestId("file-manager", {}, { timeout: 3000 })).toBeInTheDocument();
  });
});

describe("workspace rules", () => {
  it.each([
    [3, 8],
    [13, 13],
    [49.5, 49.5],
    [70, 50],
    ["x", 13],
    [Number.NaN, 13],
    [null, 13],
  ])("a stored files pane size of %s opens at %s per cent", (stored, expected) => {
    expect(filesPaneStart(stored)).toBe(expected);
  });

  it.each([
    ["p1", { p1: { label: "api" } }, "web.lan", "api"],
    ["p1", {}, "web.lan", "web.lan"],
    [null, {}, "", "Server"],
  ] as const)("profile %s labels the services surface", (profileId, servers, host, expected) => {
    expect(serviceLabel(snap("s", profileId, host), servers)).toBe(expected);
  });
});
