import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Toaster } from "sonner";
import { DEFAULT_INVENTORY, useInventoryStore } from "@/stores/inventory";
import { whenHydrated } from "@/stores/persist";
import { useSessionsStore } from "@/stores/sessions";
import { installScriptedCore } from "@/test/scriptedCore";
import { sessionSnapshot } from "@/test/snapshots";
import type { ForwardRequest } from "@/types/ipc";
import { liveServer, saveServer } from "@/features/inventory/store";
import type { PortForwardSpec } from "@/features/inventory/types";
import { ForwardsPanel } from "./ForwardsPanel";
import { tunnel } from "./testKit";
import { useForwardsStore } from "./store";

const snapshot = (id: string, profileId: string | null) => sessionSnapshot(id, profileId);


let core: ReturnType<typeof installScriptedCore> | undefined;
let next = 0;

/** What the runner reports after the answer: listening, or failed with the system's text for a port in `busy`. */
let busy = new Set<number>();

/**
 * A core whose forward_open announces the tunnel before answering and reports the runner's
 * outcome after the answer, as the real one does.
 */
function scriptedForwards(extra: Parameters<typeof installScriptedCore>[0] = {}) {
  core = installScriptedCore({
    forward_open: (args) => {
      const request = args.request as ForwardRequest;
      const t = tunnel({
        id: `t${++next}`,
        sessionId: args.sessionId as string,
        kind: request.kind,
        bindHost: request.bindHost ?? "127.0.0.1",
        bindPort: request.bindPort,
        targetHost: request.targetHost ?? null,
        targetPort: request.targetPort ?? null,
        status: "starting",
      });
      useForwardsStore.getState().apply(t);
      setTimeout(() =>
        useForwardsStore
          .getState()
          .apply(busy.has(t.bindPort) ? { ...t, status: "failed", error: "Address already in use (os error 98)" } : { ...t, status: "listening" }),
      );
      return t;
    },
    forward_close: () => null,
    ...extra,
  });
  return core;
}

const saved = (): PortForwardSpec[] | undefined => liveServer("p1")?.options.port_forwards;

function session(profileId: string | null = "p1", label = "web") {
  useSessionsStore.getState().add(snapshot("s1", profileId), label);
  useSessionsStore.getState().activate("s1");
}

const panel = () =>
  render(
    <>
      <ForwardsPanel />
      <Toaster />
    </>,
  );

beforeEach(async () => {
  await whenHydrated(useInventoryStore);
  useInventoryStore.setState({ ...DEFAULT_INVENTORY, dirty: { servers: [], folders: [], snippets: [], deployTargets: [], gitCheckouts: [], knownHosts: [] } });
  useSessionsStore.setState({ order: [], sessions: {}, activeSessionId: null });
  useForwardsStore.setState({ byId: {}, touched: new Set() });
  next = 0;
  busy = new Set();
  saveServer({ id: "p1", label: "web", host: "web.lan", options: {} });
});
afterEach(() => {
  core?.uninstall();
  core = undefined;
});

describe("the forwards panel", () => {
  it("asks for a session when none is active", () => {
    panel();
    expect(screen.getByText("No active session")).toBeInTheDocument();
    expect(screen.getByText("Connect to a server to open local, remote or SOCKS tunnels.")).toBeInTheDocument();
    expect(screen.queryByText("Open tunnel")).not.toBeInTheDocument();
  });

  it("opens a local tunnel with the defaults, saves it once and shows its row", async () => {
    const c = scriptedForwards();
    session();
    const user = userEvent.setup();
    panel();
    expect(screen.getByText("Port forwards")).toBeInTheDocument();
    expect(screen.getByText("web")).toBeInTheDocument();
    expect(screen.getByText("No active tunnels")).toBeInTheDocument();
    expect(screen.getByTestId("forward-remember")).toBeChecked();

    await user.click(screen.getByTestId("forward-open"));
    await screen.findByText("Local (\u2212L) opened on :8080");
    expect(c.of("forward_open")).toEqual([
      { sessionId: "s1", request: { kind: "local", bindHost: "127.0.0.1", bindPort: 8080, targetHost: "127.0.0.1", targetPort: 80 } },
    ]);
    const row = screen.getByTestId("forward-row-t1");
    expect(row).toHaveTextContent("Local (\u2212L) · 127.0.0.1:8080");
    expect(row).toHaveTextContent("→ 127.0.0.1:80");
    expect(row).toHaveTextContent("listening");
    expect(saved()).toEqual([{ kind: "local", bindHost: "127.0.0.1", bindPort: 8080, targetHost: "127.0.0.1", targetPort: 80, autoStart: true }]);

    // Later events change the row; the count shows once there is one.
    useForwardsStore.getState().apply(tunnel({ id: "t1", connections: 1 }));
    await waitFor(() => expect(screen.getByTestId("forward-row-t1")).toHaveTextContent("listening · 1 conn"));

    await user.click(screen.getByTestId("forward-open"));
    await waitFor(() => expect(c.of("forward_open")).toHaveLength(2));
    expect(saved()).toHaveLength(1);
  });

  it("sends a SOCKS tunnel without a target, and an empty bind host as 127.0.0.1", async () => {
    const c = scriptedForwards();
    session();
    const user = userEvent.setup();
    panel();
    await user.click(screen.getByRole("combobox", { name: "Type" }));
    await user.click(await screen.findByRole("option", { name: "Dynamic SOCKS (\u2212D)" }));
    expect(screen.queryByTestId("forward-target-host")).not.toBeInTheDocument();
    expect(screen.getByText("SOCKS5 proxy on the bind address — point a browser or CLI at it.")).toBeInTheDocument();
    await user.clear(screen.getByTestId("forward-bind-host"));
    await user.clear(screen.getByTestId("forward-bind-port"));
    await user.type(screen.getByTestId("forward-bind-port"), "1080");
    await user.click(screen.getByTestId("forward-open"));
    await waitFor(() => expect(c.of("forward_open")).toHaveLength(1));
    expect(c.of("forward_open")[0].request).toEqual({ kind: "dynamic", bindHost: "127.0.0.1", bindPort: 1080, targetHost: null, targetPort: null });
    await waitFor(() => expect(saved()).toEqual([{ kind: "dynamic", bindHost: "127.0.0.1", bindPort: 1080, autoStart: true }]));
    expect(screen.getByTestId("forward-row-t1")).not.toHaveTextContent("→");
  });

  it("refuses a bad bind port without a call, and shows the core's refusal without saving", async () => {
    const c = scriptedForwards({
      forward_open: () => {
        throw { kind: "invalid", message: "target host is required for local and remote forwards", data: null };
      },
    });
    session();
    const user = userEvent.setup();
    panel();
    await user.clear(screen.getByTestId("forward-bind-port"));
    await user.type(screen.getByTestId("forward-bind-port"), "none");
    await user.click(screen.getByTestId("forward-open"));
    await screen.findByText("Bind port must be a positive number");
    expect(c.of("forward_open")).toHaveLength(0);

    await user.clear(screen.getByTestId("forward-bind-port"));
    await user.type(screen.getByTestId("forward-bind-port"), "9000");
    await user.click(screen.getByTestId("forward-open"));
    await screen.findByText("Could not open forward");
    expect(screen.getByText("target host is required for local and remote forwards")).toBeInTheDocument();
    expect(saved() ?? []).toEqual([]);
    expect(screen.getByTestId("forward-open")).not.toBeDisabled();
  });

  it("shows a tunnel that could not listen as failed: its error, no success and nothing saved", async () => {
    // The answer says starting; the listener's failure comes after it.
    busy = new Set([8080]);
    const c = scriptedForwards();
    session();
    const user = userEvent.setup();
    panel();
    await user.click(screen.getByTestId("forward-open"));
    await screen.findByText("Could not open forward");
    expect(c.of("forward_open")).toHaveLength(1);
    const row = screen.getByTestId("forward-row-t1");
    expect(row).toHaveAttribute("data-status", "failed");
    expect(row).toHaveTextContent("Address already in use (os error 98)");
    // The toast's description is the tunnel's own error.
    expect(screen.getAllByText("Address already in use (os error 98)")).toHaveLength(2);
    expect(screen.queryByText("Local (\u2212L) opened on :8080")).not.toBeInTheDocument();
    expect(saved() ?? []).toEqual([]);
    expect(screen.getByTestId("forward-open")).not.toBeDisabled();

    // The same panel then opens a free port: that one is announced and saved.
    await user.clear(screen.getByTestId("forward-bind-port"));
    await user.type(screen.getByTestId("forward-bind-port"), "8081");
    await user.click(screen.getByTestId("forward-open"));
    await screen.findByText("Local (\u2212L) opened on :8081");
    expect(saved()).toEqual([{ kind: "local", bindHost: "127.0.0.1", bindPort: 8081, targetHost: "127.0.0.1", targetPort: 80, autoStart: true }]);
  });

  it("saves nothing for a session without a profile, or with the box cleared", async () => {
    const c = scriptedForwards();
    session(null, "");
    const user = userEvent.setup();
    const { unmount } = panel();
    expect(screen.getByText("web.lan")).toBeInTheDocument();
    await user.click(screen.getByTestId("forward-open"));
    await waitFor(() => expect(c.of("forward_open")).toHaveLength(1));
    unmount();
    useSessionsStore.setState({ order: [], sessions: {}, activeSessionId: null });
    session();
    panel();
    await user.click(screen.getByTestId("forward-remember"));
    await user.click(screen.getByTestId("forward-open"));
    await waitFor(() => expect(c.of("forward_open")).toHaveLength(2));
    expect(saved() ?? []).toEqual([]);
  });

  it("closes a tunnel at once, keeps the row when the core refuses, and forgets saved specs by kind and port", async () => {
    const c = scriptedForwards({
      forward_close: (args) => {
        if (args.tunnelId === "gone") throw { kind: "invalid", message: "forward gone not found", data: null };
        return null;
      },
    });
    saveServer({
      id: "p1",
      options: {
        port_forwards: [
          { kind: "local", bindHost: "0.0.0.0", bindPort: 8080, targetHost: "a", targetPort: 1, autoStart: true },
          { kind: "remote", bindPort: 8080, targetHost: "b", targetPort: 2, autoStart: true },
        ],
      },
    });
    session();
    useForwardsStore.getState().apply(tunnel({ id: "t1" }));
    useForwardsStore.getState().apply(tunnel({ id: "gone", bindPort: 9999, status: "failed", error: "Address already in use (os error 98)" }));
    useForwardsStore.getState().apply(tunnel({ id: "other", sessionId: "s2" }));
    const user = userEvent.setup();
    panel();
    expect(screen.queryByTestId("forward-row-other")).not.toBeInTheDocument();
    expect(screen.getByTestId("forward-row-gone")).toHaveTextContent("Address already in use (os error 98)");

    const row = screen.getByTestId("forward-row-t1");
    await user.click(within(row).getByRole("button", { name: "Forget saved forward" }));
    expect(saved()).toEqual([{ kind: "remote", bindPort: 8080, targetHost: "b", targetPort: 2, autoStart: true }]);
    expect(screen.getByTestId("forward-row-t1")).toBeInTheDocument();

    await user.click(within(screen.getByTestId("forward-row-t1")).getByRole("button", { name: "Close tunnel" }));
    await waitFor(() => expect(screen.queryByTestId("forward-row-t1")).not.toBeInTheDocument());
    expect(c.of("forward_close")).toEqual([{ tunnelId: "t1" }]);
    expect(saved()).toHaveLength(1);

    await user.click(within(screen.getByTestId("forward-row-gone")).getByRole("button", { name: "Close tunnel" }));
    await screen.findByText("forward gone not found");
    expect(screen.getByTestId("forward-row-gone")).toBeInTheDocument();
  });
});
