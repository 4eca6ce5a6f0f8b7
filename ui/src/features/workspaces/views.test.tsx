// The workspaces panel against the cloud double, and the shared groups of the servers panel.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { api } from "@/lib/api";
import { encryptSecret } from "@/lib/crypto/vault";
import { DEFAULT_INVENTORY, emptyDirty, useInventoryStore } from "@/stores/inventory";
import { usePromptsStore } from "@/stores/prompts";
import { PromptHost } from "@/components/ui/PromptHost";
import { useAuthStore } from "@/features/account/persisted";
import { useVaultStore } from "@/features/vault/persisted";
import { saveFolder, saveServer, serverDefaults } from "@/features/inventory/store";
import { ServersPanel } from "@/features/inventory/ServersPanel";
import { resetConnectionState } from "@/features/connection/reconnect";
import { startCloudDouble, type CloudDouble } from "@/test/cloudDouble";
import { installScriptedCore } from "@/test/scriptedCore";
import { toasts } from "@/test/toastMock";
import type { ServerProfile } from "@/features/inventory/types";
import { createWorkspace, invite, refresh, reset, shareFolder, useWorkspacesStore } from "./store";
import { account, as, forgetTurns, type Account } from "@/test/workspacesKit";
import { WorkspacesPanel } from "./WorkspacesPanel";
import type { WorkspaceInventory } from "./types";

vi.mock("sonner", () => import("@/test/toastMock"));

let double: CloudDouble;

beforeAll(async () => {
  double = await startCloudDouble();
  api.transport = double.transport;
});
afterAll(() => double.stop());

let core: ReturnType<typeof installScriptedCore>;
beforeEach(() => {
  forgetTurns();
  reset();
  resetConnectionState();
  toasts.length = 0;
  usePromptsStore.setState({ queue: [] });
  core = installScriptedCore({ known_hosts_list: () => [] });
});

const panel = () => render(<><WorkspacesPanel /><PromptHost /></>);

function sharedServer(a: Account, folder: string, label: string): ServerProfile {
  const id = crypto.randomUUID();
  return saveServer({ ...serverDefaults(), id, label, host: `${label}.lan`, folder, secretCiphertext: encryptSecret(a.vaultKey, id, { password: "pw" }) });
}

describe("the workspaces panel", () => {
  it("shows only the sign-in state signed out, and only the unlock state with the vault locked", async () => {
    useAuthStore.setState({ tokens: null, user: null, loaded: true });
    const { unmount } = panel();
    expect(screen.getByText("Sign in to use workspaces")).toBeInTheDocument();
    expect(screen.getByText("Shared folders need a Kavrin account so teammates can be invited.")).toBeInTheDocument();
    unmount();
    const owner = await account(double, "owner");
    await as(owner);
    useVaultStore.setState({ key: null });
    panel();
    expect(screen.getByText("Unlock the vault")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Unlock" })).toBeInTheDocument();
    expect(screen.queryByText("Workspaces")).toBeNull();
  });

  it("lets an owner create, share a folder and unshare it again", async () => {
    const owner = await account(double, "owner");
    await as(owner);
    const folder = saveFolder({ name: "Production" });
    sharedServer(owner, folder.id, "web");
    const user = userEvent.setup();
    panel();
    await waitFor(() => expect(screen.getByText("No workspaces yet")).toBeInTheDocument());
    await user.type(screen.getByPlaceholderText("Team production"), "  Team A  {Enter}");
    await waitFor(() => expect(toasts).toContainEqual(["success", "Created “Team A”", undefined]));
    expect(screen.getByPlaceholderText("Team production")).toHaveValue("");
    const row = await screen.findByTestId("ws-folder-Production");
    await user.click(within(row).getByRole("button", { name: "Share" }));
    await waitFor(() => expect(within(row).getByRole("button", { name: "Unshare" })).toBeInTheDocument());
    await waitFor(() => expect(toasts).toContainEqual(["success", "Shared “Production”", undefined]));
    expect(within(screen.getByTestId("ws-detail")).getByText("web")).toBeInTheDocument();
    await user.click(within(row).getByRole("button", { name: "Unshare" }));
    await waitFor(() => expect(within(row).getByRole("button", { name: "Share" })).toBeInTheDocument());
    expect(screen.getByText("Nothing shared into this workspace yet.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Delete workspace" })).toBeInTheDocument();
  });

  it("shows a viewer the shared servers only, and warns twice when the accepted membership has no key yet", async () => {
    const owner = await account(double, "owner");
    const viewer = await account(double, "viewer");
    await as(owner);
    const folder = saveFolder({ name: "Ops" });
    sharedServer(owner, folder.id, "db");
    const ws = await createWorkspace("Ops team");
    await shareFolder(ws.id, folder.id);
    await invite(ws.id, viewer.email, "viewer"); // no identity yet: no wrap
    await as(viewer);
    await refresh();
    const user = userEvent.setup();
    panel();
    const accept = await screen.findByRole("button", { name: "Accept" });
    expect(screen.getByText(`from ${owner.email} · viewer`)).toBeInTheDocument();
    toasts.length = 0;
    await user.click(accept);
    await waitFor(() => expect(toasts.map(([, t]) => t)).toEqual(["Joined workspace", "Ask the owner to open Workspaces once so saved keys unlock."]));
    await screen.findByTestId("ws-detail");
    expect(screen.queryByText("Invite")).toBeNull();
    expect(screen.queryByText("Share a folder")).toBeNull();
    expect(screen.queryByRole("button", { name: "Delete workspace" })).toBeNull();
    expect(within(screen.getByTestId("ws-detail")).getByText("viewer")).toBeInTheDocument();
    // The member list shows the owner's key in short form, pinned on first sight.
    await waitFor(() => expect(screen.getByTestId(`ws-member-${owner.email}`)).toHaveTextContent(/key [0-9A-F]{4} [0-9A-F]{4} [0-9A-F]{4} [0-9A-F]{4}/));
  });
});

describe("the servers panel's shared groups", () => {
  const inventory = (entries: { id: string; label: string; folder: string | null }[]): WorkspaceInventory => ({
    workspace: { id: "w1", name: "Team", description: "", myRole: "viewer" },
    myRole: "viewer",
    wrappedWorkspaceKey: "",
    folders: [{ id: "f1", name: "Shared prod", parent: null, color: "", sortOrder: 0, createdAt: "", updatedAt: "", revision: 1, deletedAt: null }],
    servers: entries.map((e) => ({
      profile: { ...serverDefaults(), id: e.id, label: e.label, host: `${e.label}.lan`, username: "ops", authMethod: "agent", folder: e.folder, createdAt: "", updatedAt: "", revision: 1, deletedAt: null } as ServerProfile,
      server: e.id,
      secretCiphertext: "",
      metadataCiphertext: "",
    })),
  });

  it("groups foreign shared servers by workspace folder, leaves out the user's own, counts them, and connects on a click", async () => {
    useAuthStore.setState({ tokens: null, user: null, loaded: true });
    useVaultStore.setState({ key: null });
    useInventoryStore.setState({ ...DEFAULT_INVENTORY, dirty: emptyDirty() });
    saveServer({ id: "mine", label: "mine", host: "mine.lan" });
    useWorkspacesStore.setState({
      inventories: {
        w1: inventory([
          { id: "s1", label: "alpha", folder: "f1" },
          { id: "s2", label: "beta", folder: null },
          { id: "mine", label: "mine", folder: "f1" },
        ]),
      },
    });
    core.handlers.ssh_connect = () => {
      throw { kind: "connect", message: "Connection refused", data: null };
    };
    const user = userEvent.setup();
    render(<ServersPanel onEdit={() => {}} />);
    const byFolder = screen.getByTestId("group-shared:w1:f1");
    expect(within(byFolder).getByText("Shared prod")).toBeInTheDocument();
    expect(within(byFolder).getByText("ops@alpha.lan · Team")).toBeInTheDocument();
    expect(within(byFolder).queryByText("mine")).toBeNull();
    expect(within(screen.getByTestId("group-shared:w1:")).getByText("Team")).toBeInTheDocument();
    expect(screen.getByTestId("servers-footer")).toHaveTextContent("3 servers · 2 shared · this device only");
    await user.type(screen.getByTestId("servers-search"), "alp");
    expect(screen.queryByTestId("group-shared:w1:")).toBeNull();
    await user.click(screen.getByText("alpha"));
    await waitFor(() => expect(core.of("ssh_connect")).toHaveLength(1));
    expect(core.of("ssh_connect")[0]).toMatchObject({ request: { host: "alpha.lan", username: "ops", credentials: { type: "agent" } } });
  });
});
