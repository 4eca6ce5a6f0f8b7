import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { DEFAULT_INVENTORY, useInventoryStore } from "@/stores/inventory";
import { whenHydrated } from "@/stores/persist";
import { useSessionsStore } from "@/stores/sessions";
import { resetTapMemory } from "@/lib/pointerDrag";
import { installScriptedCore } from "@/test/scriptedCore";
import { PromptHost } from "@/components/ui/PromptHost";
import { resetConnectionState } from "@/features/connection/reconnect";
import { useConnectionStore } from "@/features/connection/store";
import { sessionSnapshot } from "@/test/snapshots";
import { ServersPanel } from "./ServersPanel";
import { saveFolder, saveServer } from "./store";
import { provideVault } from "./vault";
import { plainVault } from "@/test/plainVault";
import type { ServerProfile } from "./types";

const snapshot = (id: string, profileId: string) => sessionSnapshot(id, profileId);

let core: ReturnType<typeof installScriptedCore>;
beforeEach(async () => {
  await whenHydrated(useInventoryStore);
  resetConnectionState();
  resetTapMemory();
  useInventoryStore.setState({ ...DEFAULT_INVENTORY, dirty: { servers: [], folders: [], snippets: [], deployTargets: [], gitCheckouts: [], knownHosts: [] } });
  useSessionsStore.setState({ order: [], sessions: {}, activeSessionId: null });
  useConnectionStore.setState({ connecting: [], errors: {} });
  provideVault(plainVault);
});
afterEach(() => {
  core?.uninstall();
  provideVault(null);
});

const panel = () => render(<><ServersPanel onEdit={() => {}} /><PromptHost /></>);

describe("the servers panel", () => {
  it("shows the empty state, then groups with favourites listed twice and the footer count", () => {
    const { unmount } = panel();
    expect(screen.getByText("No servers yet")).toBeInTheDocument();
    expect(screen.getByTestId("server-row-local")).toHaveTextContent("Local shell, no SSH");
    unmount();
    const f = saveFolder({ name: "Prod" });
    saveServer({ id: "a", label: "api", host: "api.lan", folder: f.id, isFavorite: true });
    saveServer({ id: "b", label: "box", host: "box.lan", port: 2200 });
    panel();
    expect(within(screen.getByTestId("group-favourites")).getByText("api")).toBeInTheDocument();
    expect(within(screen.getByTestId(`group-folder:${f.id}`)).getByText("root@api.lan")).toBeInTheDocument();
    expect(within(screen.getByTestId("group-ungrouped")).getByText("root@box.lan:2200")).toBeInTheDocument();
    expect(screen.getByTestId("servers-footer")).toHaveTextContent("2 servers · this device only");
  });

  it("connects on a tap and shows the failure on the row", async () => {
    core = installScriptedCore({
      ssh_connect: () => {
        throw { kind: "connect", message: "Connection refused", data: null };
      },
    });
    saveServer({ id: "a", label: "api", host: "api.lan", secretCiphertext: JSON.stringify({ id: "a", s: { password: "x" } }) });
    const user = userEvent.setup();
    panel();
    await user.click(screen.getByText("api"));
    await waitFor(() => expect(screen.getByTestId("server-row-a")).toHaveTextContent("Connection refused"));
    expect(core.of("ssh_connect")).toHaveLength(1);
  });

  it("focuses the existing session instead of connecting again", async () => {
    core = installScriptedCore({});
    saveServer({ id: "a", label: "api", host: "api.lan" });
    useSessionsStore.getState().add(snapshot("s1", "a"), "api");
    useSessionsStore.getState().deactivate();
    const user = userEvent.setup();
    panel();
    await user.click(screen.getByText("api"));
    expect(useSessionsStore.getState().activeSessionId).toBe("s1");
    expect(core.of("ssh_connect")).toEqual([]);
  });

  it("deletes a folder after confirmation and keeps its servers, ungrouped", async () => {
    const f = saveFolder({ name: "Prod" });
    saveServer({ id: "a", label: "api", folder: f.id });
    const user = userEvent.setup();
    panel();
    await user.click(screen.getByRole("button", { name: "Delete folder" }));
    expect(await screen.findByText("Delete the folder “Prod”?")).toBeInTheDocument();
    expect(screen.getByText("The server inside stay in the inventory, ungrouped.")).toBeInTheDocument();
    // The confirm button of the dialog comes after the folder's own button.
    await user.click(screen.getAllByRole("button", { name: "Delete folder" }).at(-1) as HTMLElement);
    await waitFor(() => expect(useInventoryStore.getState().folders[f.id].deletedAt).not.toBeNull());
    expect((useInventoryStore.getState().servers.a as ServerProfile).folder).toBeNull();
  });
});
