import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { TooltipProvider } from "@/components/ui/controls";
import { PromptHost } from "@/components/ui/PromptHost";
import { queryClient } from "@/lib/queryClient";
import { usePromptsStore } from "@/stores/prompts";
import { installScriptedCore, type Handler } from "@/test/scriptedCore";
import { serviceRun } from "@/test/serviceRun";
import { toasts } from "@/test/toastMock";
import type { RecipeInfo, ServiceState } from "@/types/ipc";
import { definitionFromRecipe, serviceById, type ServiceDefinition } from "./catalog";
import { PluginPanel } from "./PluginPanel";
import { ServiceDetailDialog } from "./ServiceDetailDialog";
import { wrapPanelDocument } from "./panelBridge";

vi.mock("sonner", () => import("@/test/toastMock"));
vi.mock("./sudoPassword", () => ({ ensureSudoPasswordForSession: vi.fn(async () => "sudo-pw") }));

const recipe = (over: Partial<RecipeInfo> = {}): RecipeInfo => ({
  id: "grafana",
  name: "Grafana",
  version: 1,
  summary: "Dashboards and alerts",
  category: "",
  ports: [],
  configPaths: [],
  hasInstall: true,
  hasUninstall: true,
  external: true,
  hasPanel: false,
  ...over,
});

let core: ReturnType<typeof installScriptedCore>;
const setup = (handlers: Record<string, Handler>) => {
  core = installScriptedCore(handlers);
};
beforeEach(() => {
  toasts.length = 0;
  queryClient.clear();
  usePromptsStore.setState({ queue: [] });
});
afterEach(() => core.uninstall());

const show = (tile: ServiceDefinition, extra: React.ReactNode = null) => {
  const user = userEvent.setup();
  render(
    <QueryClientProvider client={queryClient}>
      <TooltipProvider>
        <ServiceDetailDialog sessionId="s1" profileId="p1" tile={tile} onClose={() => {}} />
        {extra}
      </TooltipProvider>
    </QueryClientProvider>,
  );
  return user;
};
const buttons = () => ["recipe-install", "recipe-rerun", "recipe-uninstall"].filter((id) => screen.queryByTestId(id));

describe("the detail dialog", () => {
  it.each([
    ["docker", "Managed service", "docker-tab"],
    ["systemd", "System tool", "systemd-tab"],
  ])("the %s tile opens its capability's tab", async (id, kind, tab) => {
    setup({ docker_ps: () => [], systemd_list: () => [] });
    show(serviceById(id)!);
    const dialog = screen.getByTestId("service-detail");
    expect(dialog).toHaveTextContent(kind);
    expect(await within(dialog).findByTestId(tab)).toBeInTheDocument();
  });

  it.each([
    ["postgresql", "PostgreSQL"],
    ["redis", "Redis"],
  ])("the %s tile opens the data tab on its %s sub-view", (id, sub) => {
    setup({});
    show(serviceById(id)!);
    const dialog = screen.getByTestId("service-detail");
    expect(within(dialog).getByTestId("data-tab")).toBeInTheDocument();
    expect(within(dialog).getByRole("tab", { selected: true })).toHaveTextContent(sub);
  });

  it.each([
    ["missing, with install steps", "missing", {}, ["recipe-install"]],
    ["missing, without install steps", "missing", { hasInstall: false }, []],
    ["installed", "installed", {}, ["recipe-rerun", "recipe-uninstall"]],
    ["healthy, without uninstall steps", "healthy", { hasUninstall: false }, ["recipe-rerun"]],
    ["unhealthy, without install steps", "unhealthy", { hasInstall: false }, ["recipe-uninstall"]],
    ["not probed yet (counts as missing)", null, {}, ["recipe-install"]],
  ] as const)("a recipe card %s offers %j", async (_, state, over, expected) => {
    setup({
      services_catalogue: () => [recipe(over)],
      services_probe: () => (state ? [{ recipeId: "grafana", state: state as ServiceState, detectOutput: "grafana 11.2", healthOutput: null }] : []),
    });
    show(definitionFromRecipe(recipe()));
    await waitFor(() => expect(core.of("services_probe")).toHaveLength(1));
    await waitFor(() => expect(buttons()).toEqual(expected));
    expect(screen.getByText("Kavrin installs and removes this package. Open a terminal for day-to-day configuration.")).toBeInTheDocument();
  });

  it("installs from the card with the sudo password, then refetches the probes", async () => {
    setup({
      services_catalogue: () => [recipe()],
      services_probe: () => [],
      services_install: () => serviceRun({ recipeId: "grafana" }),
    });
    const user = show(definitionFromRecipe(recipe()));
    await user.click(await screen.findByTestId("recipe-install"));
    await waitFor(() => expect(core.of("services_probe").length).toBeGreaterThanOrEqual(2));
    expect(core.of("services_install")).toEqual([{ sessionId: "s1", recipeId: "grafana", sudoPassword: "sudo-pw" }]);
    expect(toasts.map((t) => t[1])).toEqual(["Installing Grafana…"]);
  });
});

describe("a recipe's panel", () => {
  it.each([
    ["<HTML><body>x</body></HTML>", "<HTML><body>x</body></HTML>"],
    ["  <!DOCTYPE html><p>y</p>\n", "<!DOCTYPE html><p>y</p>"],
  ])("a whole document %j is used as it is", (body, expected) => expect(wrapPanelDocument(body)).toBe(expected));

  it("a fragment goes into the dark default document", () => {
    expect(wrapPanelDocument("  <button>Go</button> ")).toBe(
      '<!doctype html><html><head><meta charset="utf-8"><style>body{font:12px/1.4 system-ui,sans-serif;margin:12px;color:#e8e6e3;background:#1a1a1a}button{margin:4px 4px 0 0}</style></head><body><button>Go</button></body></html>',
    );
  });

  it.each([
    [null, "No panel HTML installed for this recipe."],
    ["", "No panel HTML installed for this recipe."],
  ])("a page of %j shows the error line", async (page, line) => {
    setup({ catalogue_panel_html: () => page });
    render(<PluginPanel sessionId="s1" recipeId="grafana" />);
    expect(await screen.findByTestId("plugin-panel-error")).toHaveTextContent(line);
  });

  it("sits in a frame sandboxed to scripts only, and shows the note above it", async () => {
    setup({ services_catalogue: () => [recipe({ hasPanel: true })], services_probe: () => [], catalogue_panel_html: () => "<p>hi</p>" });
    show(definitionFromRecipe(recipe()));
    const frame = await screen.findByTestId("plugin-panel");
    expect(frame.getAttribute("sandbox")).toBe("allow-scripts");
    expect(frame.getAttribute("title")).toBe("grafana plugin panel");
    expect(screen.getByText("Sandboxed plugin panel (scripts only; host bridge: probe / install / uninstall).")).toBeInTheDocument();
  });

  describe("its bridge", () => {
    const answers: unknown[] = [];
    const mount = async () => {
      setup({
        catalogue_panel_html: () => "<p>panel</p>",
        services_probe_one: (a) => ({ recipeId: a.recipeId, state: "healthy", detectOutput: "", healthOutput: null }),
        services_install: (a) => serviceRun({ recipeId: String(a.recipeId) }),
        services_uninstall: (a) => serviceRun({ recipeId: String(a.recipeId), action: "uninstall" }),
      });
      const user = userEvent.setup();
      render(
        <>
          <PluginPanel sessionId="s1" recipeId="grafana" />
          <PromptHost />
        </>,
      );
      const frame = (await screen.findByTestId("plugin-panel")) as HTMLIFrameElement;
      const win = frame.contentWindow!;
      answers.length = 0;
      vi.spyOn(win, "postMessage").mockImplementation((m: unknown) => void answers.push(m));
      const post = (data: unknown, source: MessageEventSource | null = win) => act(() => void window.dispatchEvent(new MessageEvent("message", { data, source })));
      return { user, post, win };
    };

    it("answers only its own frame's requests that carry a text type, always for its own session and recipe", async () => {
      const { post } = await mount();
      await post({ type: "kavrin.probe" }, window);
      await post({ type: "kavrin.probe" }, null);
      await post({ kind: "kavrin.probe" });
      await post("kavrin.probe");
      await post({ type: 7 });
      expect(core.of("services_probe_one")).toEqual([]);
      await post({ type: "kavrin.probe", sessionId: "other", recipeId: "docker" });
      await waitFor(() => expect(answers).toHaveLength(1));
      expect(core.of("services_probe_one")).toEqual([{ sessionId: "s1", recipeId: "grafana" }]);
      expect(answers[0]).toEqual({ type: "kavrin.result", request: "kavrin.probe", ok: true, probe: { recipeId: "grafana", state: "healthy", detectOutput: "", healthOutput: null } });
      await post({ type: "kavrin.reboot" });
      await waitFor(() => expect(answers).toHaveLength(2));
      expect(answers[1]).toEqual({ type: "kavrin.result", request: "kavrin.reboot", ok: false, error: "Unsupported bridge call: kavrin.reboot" });
    });

    it.each([
      ["kavrin.install", "Install", "services_install"],
      ["kavrin.uninstall", "Uninstall", "services_uninstall"],
    ])("%s runs only after the user confirms", async (type, confirm, cmd) => {
      const { post, user } = await mount();
      await post({ type });
      await user.click(await screen.findByRole("button", { name: "Cancel" }));
      await waitFor(() => expect(answers).toHaveLength(1));
      expect(answers[0]).toMatchObject({ type: "kavrin.result", request: type, ok: false });
      expect(core.of(cmd)).toEqual([]);
      await post({ type });
      await user.click(await screen.findByRole("button", { name: confirm }));
      await waitFor(() => expect(answers).toHaveLength(2));
      expect(answers[1]).toMatchObject({ request: type, ok: true, run: { recipeId: "grafana" } });
      expect(core.of(cmd)).toEqual([{ sessionId: "s1", recipeId: "grafana", sudoPassword: "sudo-pw" }]);
    });
  });
});
