import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { TooltipProvider } from "@/components/ui/controls";
import { queryClient } from "@/lib/queryClient";
import { useServicesStore } from "@/stores/jobs";
import { whenHydrated } from "@/stores/persist";
import { DEFAULT_INVENTORY, useInventoryStore } from "@/stores/inventory";
import { installScriptedCore, type Handler } from "@/test/scriptedCore";
import { serviceRun } from "@/test/serviceRun";
import { toasts } from "@/test/toastMock";
import type { RecipeInfo, ServiceProbe, ServiceState } from "@/types/ipc";
import { useServicePinsStore } from "./persisted";
import { pinnedFor } from "./pins";
import { ServicesWorkspace } from "./ServicesWorkspace";

vi.mock("sonner", () => import("@/test/toastMock"));
vi.mock("./sudoPassword", () => ({ ensureSudoPasswordForSession: vi.fn(async () => "sudo-pw") }));

const recipe = (id: string, over: Partial<RecipeInfo> = {}): RecipeInfo => ({
  id,
  name: id.toUpperCase(),
  version: 1,
  summary: `${id} recipe`,
  category: "",
  ports: [],
  configPaths: [],
  hasInstall: true,
  hasUninstall: true,
  external: false,
  hasPanel: false,
  ...over,
});
const probe = (recipeId: string, state: ServiceState): ServiceProbe => ({ recipeId, state, detectOutput: "", healthOutput: null });
const RECIPES = ["docker", "nginx", "postgresql", "redis", "ufw", "node"].map((id) => recipe(id)).concat(recipe("grafana", { name: "Grafana" }));

let core: ReturnType<typeof installScriptedCore>;
const setup = (handlers: Record<string, Handler> = {}) => {
  core = installScriptedCore({
    // Saves of the pins and the inventory.
    "plugin:store|load": () => 1,
    "plugin:store|get": () => null,
    "plugin:store|set": () => null,
    services_catalogue: () => RECIPES,
    services_probe: () => [probe("docker", "healthy"), probe("nginx", "unhealthy"), probe("redis", "missing"), probe("ufw", "installed")],
    services_install: (a) => serviceRun({ recipeId: String(a.recipeId) }),
    services_uninstall: (a) => serviceRun({ recipeId: String(a.recipeId), action: "uninstall" }),
    ...handlers,
  });
};

beforeEach(async () => {
  await whenHydrated(useServicePinsStore);
  toasts.length = 0;
  queryClient.clear();
  useInventoryStore.setState({ ...DEFAULT_INVENTORY });
  useServicePinsStore.setState({ byProfile: {} });
  useServicesStore.setState({ byId: {}, touched: new Set() });
});
afterEach(() => core.uninstall());

const show = () => {
  const user = userEvent.setup();
  render(
    <QueryClientProvider client={queryClient}>
      <TooltipProvider>
        <ServicesWorkspace sessionId="s1" profileId="p1" label="web" />
      </TooltipProvider>
    </QueryClientProvider>,
  );
  return user;
};
const tiles = () => screen.queryAllByTestId("service-tile").map((t) => `${t.dataset.tileId}:${t.dataset.state}`);
const tile = (id: string) => screen.getAllByTestId("service-tile").find((t) => t.dataset.tileId === id)!;
const pins = (ids: string[]) => useServicePinsStore.setState({ byProfile: { p1: ids } });

describe("the grid", () => {
  it("colours each pinned tile by one probe of all of them; system tools are healthy, unprobed recipes unknown", async () => {
    pins(["docker", "nginx", "redis", "ufw", "node", "grafana", "gone", "systemd"]);
    setup();
    show();
    await waitFor(() => expect(tiles()).toContain("docker:healthy"));
    expect(tiles()).toEqual(["docker:healthy", "nginx:unhealthy", "redis:missing", "ufw:installed", "node:unknown", "grafana:unknown", "systemd:healthy"]);
    // A recipe-only tile says so; the id without a recipe is skipped but stays pinned.
    expect(within(tile("grafana")).getByText("Install only")).toBeInTheDocument();
    expect(within(tile("docker")).queryByText("Install only")).toBeNull();
    expect(pinnedFor("p1")).toContain("gone");
    expect(core.of("services_probe")).toEqual([{ sessionId: "s1" }]);
  });

  it("probes again every 30 s while shown, once for all tiles, and stops when gone", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      setup();
      const view = render(
        <QueryClientProvider client={queryClient}>
          <ServicesWorkspace sessionId="s1" profileId="p1" label="web" />
        </QueryClientProvider>,
      );
      await waitFor(() => expect(core.of("services_probe")).toHaveLength(1));
      await act(() => vi.advanceTimersByTimeAsync(30_000));
      expect(core.of("services_probe")).toHaveLength(2);
      view.unmount();
      await act(() => vi.advanceTimersByTimeAsync(60_000));
      expect(core.of("services_probe")).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows the empty state for an empty synced list", async () => {
    useInventoryStore.setState({ ...DEFAULT_INVENTORY, servers: { p1: { id: "p1", deletedAt: null, options: { pinned_services: [] } } } });
    pins(["docker"]);
    setup();
    show();
    expect(await screen.findByText("No services on the grid")).toBeInTheDocument();
  });
});

describe("adding a tile", () => {
  const openAdd = async (user: ReturnType<typeof userEvent.setup>) => {
    await user.click(screen.getByTestId("services-add"));
    return screen.getByTestId("add-service");
  };
  const entries = (dialog: HTMLElement) => within(dialog).getAllByTestId("add-entry").map((e) => `${e.dataset.tileId}:${e.lastElementChild!.textContent}`);

  it("lists the unpinned tiles, then other recipes, with what adding them will do", async () => {
    pins(["docker", "nginx", "postgresql", "redis", "node", "python", "fail2ban", "processes"]);
    setup();
    const user = show();
    await waitFor(() => expect(tiles()).toContain("docker:healthy"));
    expect(entries(await openAdd(user))).toEqual(["ufw:Installed", "certbot:Will install", "github:System", "systemd:System", "grafana:Will install"]);
  });

  it.each([
    ["a missing recipe installs, then pins", "redis", [{ sessionId: "s1", recipeId: "redis", sudoPassword: "sudo-pw" }], "Installing Redis…"],
    ["an installed one only pins", "ufw", [], null],
    ["a system tool pins at once", "github", [], null],
  ])("%s", async (_, id, installs, said) => {
    pins([]);
    setup();
    const user = show();
    await waitFor(() => expect(core.of("services_probe")).toHaveLength(1));
    await user.click(within(await openAdd(user)).getAllByTestId("add-entry").find((e) => e.dataset.tileId === id)!);
    await waitFor(() => expect(pinnedFor("p1")).toEqual([id]));
    expect(core.of("services_install")).toEqual(installs);
    expect(toasts.map((t) => t[1])).toEqual(said ? [said] : []);
  });

  it("waits for the first probe answer, so a service already there is not installed again", async () => {
    let answer: (p: ServiceProbe[]) => void = () => {};
    pins([]);
    setup({ services_probe: () => new Promise<ServiceProbe[]>((r) => (answer = r)) });
    const user = show();
    await user.click(within(await openAdd(user)).getAllByTestId("add-entry").find((e) => e.dataset.tileId === "ufw")!);
    expect(pinnedFor("p1")).toEqual([]);
    act(() => answer([probe("ufw", "healthy")]));
    await waitFor(() => expect(pinnedFor("p1")).toEqual(["ufw"]));
    expect(core.of("services_install")).toEqual([]);
  });

  it("probes a recipe the loaded probes do not cover before deciding, so a present one is only pinned", async () => {
    pins([]);
    setup({ services_probe_one: (a) => probe(String(a.recipeId), "installed") });
    const user = show();
    await waitFor(() => expect(core.of("services_probe")).toHaveLength(1));
    await user.click(within(await openAdd(user)).getAllByTestId("add-entry").find((e) => e.dataset.tileId === "grafana")!);
    await waitFor(() => expect(pinnedFor("p1")).toEqual(["grafana"]));
    expect(core.of("services_probe_one")).toEqual([{ sessionId: "s1", recipeId: "grafana" }]);
    expect(core.of("services_install")).toEqual([]);
  });

  it("a refused install shows the refusal and pins nothing", async () => {
    pins([]);
    setup({
      services_install: () => {
        throw { kind: "invalid", message: "A install run for redis is already in progress.", data: null };
      },
    });
    const user = show();
    await waitFor(() => expect(core.of("services_probe")).toHaveLength(1));
    await user.click(within(await openAdd(user)).getAllByTestId("add-entry").find((e) => e.dataset.tileId === "redis")!);
    await waitFor(() => expect(toasts).toEqual([["error", "A install run for redis is already in progress.", undefined]]));
    expect(pinnedFor("p1")).toEqual([]);
  });

  it("says so when everything is pinned", async () => {
    pins(["docker", "nginx", "postgresql", "redis", "ufw", "certbot", "node", "python", "fail2ban", "github", "systemd", "processes", "grafana"]);
    setup();
    const user = show();
    expect(within(await openAdd(user)).getByText("All services are pinned")).toBeInTheDocument();
  });
});

describe("removing a tile", () => {
  const openRemove = async (user: ReturnType<typeof userEvent.setup>, id: string) => {
    await waitFor(() => expect(tiles().length).toBeGreaterThan(0));
    await user.click(within(tile(id)).getByTestId("tile-remove"));
    return screen.getByTestId("remove-service");
  };

  it("hides without touching the server, and never opens the detail dialog", async () => {
    pins(["docker", "redis"]);
    setup();
    const user = show();
    await user.click(within(await openRemove(user, "redis")).getByTestId("remove-hide"));
    expect(pinnedFor("p1")).toEqual(["docker"]);
    expect(core.of("services_uninstall")).toEqual([]);
    expect(screen.queryByTestId("service-detail")).toBeNull();
  });

  it("uninstalls and unpins as soon as the run starts", async () => {
    pins(["docker", "redis"]);
    setup();
    const user = show();
    await user.click(within(await openRemove(user, "docker")).getByTestId("remove-uninstall"));
    await waitFor(() => expect(pinnedFor("p1")).toEqual(["redis"]));
    expect(core.of("services_uninstall")).toEqual([{ sessionId: "s1", recipeId: "docker", sudoPassword: "sudo-pw" }]);
    expect(toasts.map((t) => t[1])).toEqual(["Removing Docker…"]);
  });

  it("a failed uninstall leaves the tile pinned; a system tool offers only hiding", async () => {
    pins(["docker", "systemd"]);
    setup({
      services_uninstall: () => {
        throw { kind: "invalid", message: "Recipe docker has no uninstall steps.", data: null };
      },
    });
    const user = show();
    await user.click(within(await openRemove(user, "docker")).getByTestId("remove-uninstall"));
    await waitFor(() => expect(toasts).toHaveLength(1));
    expect(pinnedFor("p1")).toEqual(["docker", "systemd"]);
    const system = await openRemove(user, "systemd");
    expect(system).toHaveTextContent("System tools can only be hidden from the main grid.");
    expect(within(system).queryByTestId("remove-uninstall")).toBeNull();
  });
});

describe("the Activity list", () => {
  it("shows this session's runs newest first with their step and logs; cancel and clear go to the core", async () => {
    pins([]);
    setup({ services_cancel: () => null, services_clear_finished: () => null });
    useServicesStore.setState({
      byId: {
        a: serviceRun({ id: "a", startedAt: "2026-12-18T01:00:00Z", status: "completed", stepIndex: 3, stepTotal: 3, currentStep: "enable", log: ["ok"] }),
        b: serviceRun({ id: "b", startedAt: "2026-12-18T02:00:00Z", action: "uninstall", recipeName: "Redis", stepIndex: 0, stepTotal: 0 }),
        c: serviceRun({ id: "c", startedAt: "2026-12-18T03:00:00Z", status: "failed", error: "E: boom", currentStep: "apt", stepIndex: 1, stepTotal: 2 }),
        other: serviceRun({ id: "other", sessionId: "s2", status: "completed" }),
      },
    });
    const user = show();
    const rows = () => screen.getAllByTestId("service-run");
    expect(rows().map((r) => [r.dataset.runId, r.firstElementChild!.textContent])).toEqual([
      ["c", "Install Node.jsapt · 2/2"],
      ["b", "Remove Redisrunning"],
      ["a", "Install Node.jsenable · 3/3"],
    ]);
    expect(within(rows()[0]).getByTestId("run-log")).toHaveTextContent("E: boom");
    expect(within(rows()[1]).getByTestId("run-log")).toHaveTextContent("Waiting for output…");
    expect(rows().map((r) => !!within(r).queryByTestId("run-cancel"))).toEqual([false, true, false]);
    await user.click(within(rows()[1]).getByTestId("run-cancel"));
    expect(core.of("services_cancel")).toEqual([{ runId: "b" }]);
    await user.click(screen.getByTestId("runs-clear"));
    await waitFor(() => expect(Object.keys(useServicesStore.getState().byId)).toEqual(["b"]));
  });
});
