import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { ed25519 } from "@noble/curves/ed25519.js";
import { TooltipProvider } from "@/components/ui/controls";
import { api, type Transport } from "@/lib/api";
import { toBase64 } from "@/lib/base64";
import { signedMessage, yamlDigest } from "@/lib/catalogue";
import { resetProductForTests } from "@/lib/product";
import { queryClient } from "@/lib/queryClient";
import { useAuthStore } from "@/features/account/persisted";
import { installScriptedCore } from "@/test/scriptedCore";
import { toasts } from "@/test/toastMock";
import type { InstalledPackage } from "@/types/ipc";
import { PluginsCatalogueSection } from "./PluginsCatalogueSection";

vi.mock("sonner", () => import("@/test/toastMock"));

const secret = ed25519.utils.randomSecretKey();
const KEY = toBase64(ed25519.getPublicKey(secret));
const wirePackage = (id: string, good = true) => {
  const yamlBody = `id: ${id}\nname: ${id}\nversion: 1\nsummary: S\ndetect: exit 1\n`;
  const pkg = { recipeId: id, version: 1, yamlBody, sha256: yamlDigest(yamlBody), panelHtml: "", signature: "" };
  const sig = ed25519.sign(new TextEncoder().encode(signedMessage(pkg)), good ? secret : ed25519.utils.randomSecretKey());
  return { recipe_id: id, version: 1, yaml_body: yamlBody, sha256: pkg.sha256, panel_html: "", signature: toBase64(sig) };
};

let installed: InstalledPackage[];
let published: object[];
let fetched: number;
let core: ReturnType<typeof installScriptedCore>;
const saved: Transport = api.transport;
beforeEach(() => {
  toasts.length = 0;
  queryClient.clear();
  resetProductForTests();
  installed = [];
  published = [];
  fetched = 0;
  core = installScriptedCore({
    "plugin:cloud|config": () => ({ baseUrl: "http://127.0.0.1:9", cataloguePublicKey: KEY }),
    catalogue_list_installed: () => installed,
    catalogue_install: (a) => {
      const p = { recipeId: String(a.recipeId), hasPanel: false, yamlPath: `/r/${String(a.recipeId)}.yaml` };
      installed = [...installed.filter((x) => x.recipeId !== p.recipeId), p];
      return p;
    },
    catalogue_remove: (a) => {
      installed = installed.filter((x) => x.recipeId !== a.recipeId);
      return null;
    },
  });
  api.transport = async (_m, path) => {
    if (path !== "/api/v1/catalogue/recipes") return { status: 404, body: "{}" };
    fetched++;
    return { status: 200, body: JSON.stringify({ public_key: "whatever the service says", recipes: published }) };
  };
});
afterEach(() => {
  core.uninstall();
  api.transport = saved;
  useAuthStore.setState({ tokens: null });
});

const show = () => {
  const user = userEvent.setup();
  render(
    <QueryClientProvider client={queryClient}>
      <TooltipProvider>
        <PluginsCatalogueSection />
      </TooltipProvider>
    </QueryClientProvider>,
  );
  return user;
};
const signIn = () => useAuthStore.setState({ tokens: { access: "a", refresh: "r" } });

describe("the Extensions section", () => {
  it("signed out: no catalogue fetched, Sync disabled, and stored packages can still be removed", async () => {
    installed = [
      { recipeId: "grafana", hasPanel: true, yamlPath: "/r/grafana.yaml" },
      { recipeId: "loki", hasPanel: false, yamlPath: "/r/loki.yaml" },
    ];
    const user = show();
    expect(screen.getByText("Sign in to browse and install recipe extensions.")).toBeInTheDocument();
    expect(screen.getByTestId("extensions-sync")).toBeDisabled();
    const rows = await screen.findAllByTestId("extension");
    expect(rows.map((r) => r.textContent)).toEqual(["grafanaYAML + panel", "lokiYAML only"]);
    await user.click(within(rows[0]).getByRole("button", { name: "Remove local install" }));
    await waitFor(() => expect(screen.getAllByTestId("extension")).toHaveLength(1));
    expect(core.of("catalogue_remove")).toEqual([{ recipeId: "grafana" }]);
    expect(toasts.map((t) => t[1])).toEqual(["Removed grafana"]);
    expect(fetched).toBe(0);
  });

  it.each([
    ["an empty catalogue", [], "info", "No recipes in the catalogue"],
    ["three good packages and two bad", ["a", "b!", "c", "d!", "e"], "error", "Installed 3; failed: b@1 (bad signature)"],
    ["good packages only", ["a", "c"], "success", "Installed 2 recipe(s)"],
  ])("syncing %s ends with one toast", async (_, ids, kind, text) => {
    published = ids.map((id) => wirePackage(id.replace("!", ""), !id.endsWith("!")));
    signIn();
    const user = show();
    expect(screen.getByText("Install signed recipes from Kavrin Cloud.")).toBeInTheDocument();
    if (ids.length === 0) expect(await screen.findByTestId("extensions-none")).toHaveTextContent("No signed recipes have been published yet.");
    await user.click(screen.getByTestId("extensions-sync"));
    await waitFor(() => expect(toasts).toHaveLength(1));
    expect(toasts[0].slice(0, 2)).toEqual([kind, text]);
    await waitFor(() => expect(screen.queryAllByTestId("extension").map((r) => r.dataset.recipeId)).toEqual(ids.filter((i) => !i.endsWith("!"))));
    expect(screen.getByTestId("extensions-sync")).toBeEnabled();
  });
});
