import { afterEach, describe, expect, it, vi } from "vitest";
import { screen, waitFor, within } from "@testing-library/react";
import { toasts } from "@/test/toastMock";
import type { NginxSite } from "@/types/ipc";
import { confirmation, coreError, renderTab, settle, SUDO } from "@/test/serviceTabs";
import { useServiceListPinsStore } from "../persisted";
import { NginxTab } from "./NginxTab";
import { useAiAssistStore } from "@/features/assistant/assist";

vi.mock("sonner", () => import("@/test/toastMock"));
vi.mock("../sudoPassword", () => ({ ensureSudoPasswordForSession: async () => "sudo-pw" }));
afterEach(() => {
  toasts.length = 0;
  useServiceListPinsStore.setState({ byProfile: {} });
});

const site = (name: string, enabled: boolean): NginxSite => ({
  name,
  enabled,
  availablePath: `/etc/nginx/sites-available/${name}`,
  enabledPath: enabled ? `/etc/nginx/sites-enabled/${name}` : null,
});
const SITES = [site("default", true), site("shop.example.com", true), site("old.example.com", false)];
const rowOf = (name: string) => screen.getAllByTestId("nginx-site").find((r) => r.dataset.site === name)!;

describe("the nginx tab's list", () => {
  it("shows each site's state and path; the default site cannot be removed", async () => {
    renderTab(<NginxTab sessionId="s1" />, { nginx_sites: () => SITES });
    expect(await screen.findByTestId("nginx-count")).toHaveTextContent("3 sites");
    expect(rowOf("shop.example.com")).toHaveTextContent("shop.example.comenabled/etc/nginx/sites-available/shop.example.com");
    expect(within(rowOf("old.example.com")).getByRole("button", { name: "Enable" })).toBeInTheDocument();
    expect(within(rowOf("default")).queryByRole("button", { name: "Remove" })).toBeNull();
    expect(within(rowOf("old.example.com")).getByRole("button", { name: "Remove" })).toBeInTheDocument();
  });

  it.each([
    ["no sites", () => [], "No sites", "Create a reverse-proxy or static site."],
    ["a failed listing", () => {
      throw coreError("Nginx sites-available directory not found. Is Nginx installed?");
    }, "Nginx unavailable", "Nginx sites-available directory not found. Is Nginx installed?"],
  ])("with %s it says so", async (_case, handler, title, text) => {
    renderTab(<NginxTab sessionId="s1" />, { nginx_sites: handler });
    expect(await screen.findByText(title)).toBeInTheDocument();
    expect(screen.getByText(text)).toBeInTheDocument();
  });

  it("removing asks first, naming the files; only a yes removes and lists again", async () => {
    const { core, user } = renderTab(<NginxTab sessionId="s1" />, { nginx_sites: () => SITES, nginx_remove_site: () => null });
    await screen.findByTestId("nginx-sites");
    await user.click(within(rowOf("shop.example.com")).getByRole("button", { name: "Remove" }));
    const ask = await confirmation("Remove the site shop.example.com?");
    expect(ask.text).toContain("/etc/nginx/sites-available/shop.example.com and /etc/nginx/sites-enabled/shop.example.com");
    await user.click(ask.button("Cancel"));
    await settle();
    expect(core.of("nginx_remove_site")).toEqual([]);

    await user.click(within(rowOf("old.example.com")).getByRole("button", { name: "Remove" }));
    const again = await confirmation("Remove the site old.example.com?");
    expect(again.text).toContain("This deletes /etc/nginx/sites-available/old.example.com on the server");
    await user.click(again.button("Remove site"));
    await waitFor(() => expect(core.of("nginx_remove_site")).toEqual([{ sessionId: "s1", name: "old.example.com", sudoPassword: SUDO }]));
    await waitFor(() => expect(core.of("nginx_sites")).toHaveLength(2));
  });

  it("test, reload and enable report and keep one action at a time", async () => {
    let finishTest!: (out: string) => void;
    const { core, user } = renderTab(<NginxTab sessionId="s1" />, {
      nginx_sites: () => SITES,
      nginx_test: () => new Promise((r) => (finishTest = r)),
      nginx_reload: () => null,
      nginx_set_enabled: () => null,
    });
    await screen.findByTestId("nginx-sites");
    await user.click(screen.getByRole("button", { name: "Test" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Reload" })).toBeDisabled());
    expect(within(rowOf("old.example.com")).getByRole("button", { name: "Enable" })).toBeDisabled();
    // "Site" and Refresh stay usable while an action runs.
    expect(screen.getByTestId("nginx-new-site")).toBeEnabled();
    expect(screen.getByRole("button", { name: "Refresh" })).toBeEnabled();
    finishTest("\nnginx: configuration file /etc/nginx/nginx.conf test is successful\n");
    await waitFor(() => expect(screen.getByRole("button", { name: "Reload" })).toBeEnabled());
    expect(toasts).toContainEqual(["success", "nginx -t ok", { description: "nginx: configuration file /etc/nginx/nginx.conf test is successful" }]);
    await user.click(screen.getByRole("button", { name: "Reload" }));
    await waitFor(() => expect(toasts).toContainEqual(["success", "Nginx reloaded", undefined]));
    await user.click(within(rowOf("old.example.com")).getByRole("button", { name: "Enable" }));
    await waitFor(() => expect(core.of("nginx_set_enabled")).toEqual([{ sessionId: "s1", name: "old.example.com", enabled: true, sudoPassword: SUDO }]));
  });
});

describe("the create dialog", () => {
  it("sends the typed site, closes on success and keeps the form for the next opening", async () => {
    const { core, user } = renderTab(<NginxTab sessionId="s1" />, {
      nginx_sites: () => [],
      nginx_create_site: (a) => site((a.request as { name: string }).name, true),
    });
    await user.click(await screen.findByTestId("nginx-new-site"));
    const dialog = await screen.findByTestId("nginx-create");
    const create = within(dialog).getByTestId("nginx-create-submit");
    await user.type(within(dialog).getByLabelText("Site name"), "app");
    // Not a domain yet: the name is marked, and the copied server name too.
    expect(within(dialog).getByText("Use a domain such as example.com")).toBeInTheDocument();
    expect(within(dialog).getByText('"app" is not a domain. Use example.com')).toBeInTheDocument();
    expect(create).toBeDisabled();
    await user.type(within(dialog).getByLabelText("Site name"), ".example.com");
    expect(within(dialog).getByLabelText("server_name")).toHaveValue("app.example.com");
    await user.click(within(dialog).getByLabelText("HTTPS (certbot)"));
    expect(create).toBeDisabled();
    await user.type(within(dialog).getByLabelText("Certificate email"), "ops@example.com");
    await user.click(create);
    await waitFor(() => expect(screen.queryByTestId("nginx-create")).toBeNull());
    expect(core.of("nginx_create_site")).toEqual([
      {
        sessionId: "s1",
        request: {
          name: "app.example.com",
          serverName: "app.example.com",
          proxyPass: "http://127.0.0.1:3000",
          root: null,
          enable: true,
          issueTls: true,
          tlsEmail: "ops@example.com",
          advancedConfig: null,
        },
        sudoPassword: SUDO,
      },
    ]);
    expect(toasts).toContainEqual(["success", "Site created and certificate requested", undefined]);
    await user.click(screen.getByTestId("nginx-new-site"));
    expect(within(await screen.findByTestId("nginx-create")).getByLabelText("Site name")).toHaveValue("app.example.com");
  });

  it("a refused creation stays open with its values; the AI button opens the assist dialog with the form's site", async () => {
    const { user } = renderTab(<NginxTab sessionId="s1" />, {
      nginx_sites: () => [],
      nginx_create_site: () => {
        throw coreError("nginx -t failed: unknown directive");
      },
    });
    await user.click(await screen.findByTestId("nginx-new-site"));
    const dialog = await screen.findByTestId("nginx-create");
    await user.click(within(dialog).getByRole("button", { name: "Suggest with AI" }));
    expect(useAiAssistStore.getState()).toMatchObject({ open: true, mode: "nginx", context: expect.stringContaining("proxy to") });
    useAiAssistStore.getState().close();
    await user.click(within(dialog).getByRole("button", { name: "Advanced" }));
    // The advanced mode makes the dialog large and needs only a name and a text.
    expect(dialog).toHaveClass("k-dialog-lg");
    await user.type(within(dialog).getByLabelText("Site name"), "a.example.com");
    await user.clear(within(dialog).getByLabelText("server_name"));
    await user.type(within(dialog).getByLabelText("Nginx config"), "server {{}");
    await user.click(within(dialog).getByTestId("nginx-create-submit"));
    await waitFor(() => expect(toasts).toContainEqual(["error", "nginx -t failed: unknown directive", undefined]));
    expect(screen.getByTestId("nginx-create")).toBeInTheDocument();
    expect(within(dialog).getByLabelText("Nginx config")).toHaveValue("server {}");
  });
});

describe("the edit dialog", () => {
  const CONFIG = "server {\n  listen 80;\n  server_name old.example.com www.old.example.com;\n}\n";
  function openEdit(handlers: Record<string, (a: Record<string, unknown>) => unknown>) {
    const tab = renderTab(<NginxTab sessionId="s1" />, { nginx_sites: () => SITES, nginx_read_file: () => CONFIG, ...handlers });
    return {
      ...tab,
      open: async () => {
        await screen.findByTestId("nginx-sites");
        await tab.user.click(within(rowOf("old.example.com")).getByRole("button", { name: "Edit" }));
        return screen.findByTestId("nginx-edit-text");
      },
    };
  }

  it("with HTTPS on a disabled site: writes, enables, then issues for the text's names", async () => {
    const { core, user, open } = openEdit({ nginx_write_file: () => null, nginx_set_enabled: () => null, certbot_issue: () => "ok" });
    expect(await open()).toHaveValue(CONFIG);
    await user.click(screen.getByLabelText("HTTPS (certbot)"));
    const save = screen.getByTestId("nginx-edit-save");
    expect(save).toBeDisabled();
    await user.type(screen.getByLabelText("Certificate email"), " ops@example.com ");
    await user.click(save);
    await waitFor(() => expect(screen.queryByTestId("nginx-edit")).toBeNull());
    expect(core.calls.map((c) => c.cmd).filter((c) => c !== "nginx_sites")).toEqual(["nginx_read_file", "nginx_write_file", "nginx_set_enabled", "certbot_issue"]);
    expect(core.of("certbot_issue")).toEqual([{ sessionId: "s1", domains: ["old.example.com", "www.old.example.com"], email: "ops@example.com", sudoPassword: SUDO }]);
    expect(toasts).toContainEqual(["success", "Nginx config saved and certificate issued", undefined]);
  });

  it.each([
    ["certbot fails", CONFIG, "certbot failed: rate limited", ["nginx_write_file", "nginx_set_enabled", "certbot_issue"]],
    ["server_name holds only _", "server { server_name _; }", "Add a domain in server_name before issuing HTTPS.", ["nginx_write_file"]],
  ])("when %s the file stays written and the dialog open", async (_case, text, message, steps) => {
    const { core, user, open } = openEdit({
      nginx_write_file: () => null,
      nginx_set_enabled: () => null,
      certbot_issue: () => {
        throw coreError("certbot failed: rate limited");
      },
    });
    const area = await open();
    await user.clear(area);
    await user.type(area, text.replace(/[{[]/g, (c) => c + c));
    await user.click(screen.getByLabelText("HTTPS (certbot)"));
    await user.type(screen.getByLabelText("Certificate email"), "ops@example.com");
    await user.click(screen.getByTestId("nginx-edit-save"));
    await waitFor(() => expect(toasts).toContainEqual(["error", message, undefined]));
    expect(core.calls.map((c) => c.cmd).filter((c) => c.startsWith("nginx_w") || c === "nginx_set_enabled" || c === "certbot_issue")).toEqual(steps);
    expect(core.of("nginx_write_file")[0]!.contents).toBe(text);
    expect(screen.getByTestId("nginx-edit")).toBeInTheDocument();
    expect(screen.getByTestId("nginx-edit-save")).toBeEnabled();
  });

  it("reads the file once, and drops an answer that comes after the dialog closed", async () => {
    let answer!: (text: string) => void;
    const { core, user } = renderTab(<NginxTab sessionId="s1" />, {
      nginx_sites: () => SITES,
      nginx_read_file: () => new Promise((r) => (answer = r)),
    });
    await screen.findByTestId("nginx-sites");
    await user.click(within(rowOf("old.example.com")).getByRole("button", { name: "Edit" }));
    await screen.findByTestId("nginx-edit");
    expect(screen.getByTestId("nginx-edit-save")).toBeDisabled();
    await user.click(within(screen.getByTestId("nginx-edit")).getByRole("button", { name: "Cancel" }));
    answer(CONFIG);
    await settle();
    expect(screen.queryByTestId("nginx-edit")).toBeNull();
    expect(core.of("nginx_read_file")).toEqual([{ sessionId: "s1", path: "/etc/nginx/sites-available/old.example.com", sudoPassword: SUDO }]);
  });
});

describe("pinned sites", () => {
  it("come first in the order of their pins; the pin button toggles one", async () => {
    const { user } = renderTab(<NginxTab sessionId="s1" />, { nginx_sites: () => SITES });
    await screen.findByTestId("nginx-sites");
    const order = () => screen.getAllByTestId("nginx-site").map((r) => r.dataset.site);
    expect(order()).toEqual(["default", "shop.example.com", "old.example.com"]);
    await user.click(within(rowOf("old.example.com")).getByRole("button", { name: "Pin old.example.com" }));
    await user.click(within(rowOf("shop.example.com")).getByRole("button", { name: "Pin shop.example.com" }));
    expect(order()).toEqual(["old.example.com", "shop.example.com", "default"]);
    await user.click(within(rowOf("old.example.com")).getByRole("button", { name: "Unpin old.example.com" }));
    expect(order()).toEqual(["shop.example.com", "default", "old.example.com"]);
  });
});
