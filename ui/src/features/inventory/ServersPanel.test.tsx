import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, render, screen, waitFor, within } from "@testing-library/react";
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

describe("the servers panel over a large inventory", () => {
  // 2,000 servers in 200 folders, as the sync of a big account brings them; saved in one write.
  function seedLarge(): { folders: string[] } {
    const now = "2026-01-01T00:00:00.000Z";
    const base = { createdAt: now, updatedAt: now, revision: 1, deletedAt: null };
    const folders = Array.from({ length: 200 }, (_, i) => ({ ...base, id: `f${i}`, name: `Folder ${String(i).padStart(3, "0")}`, parent: null, color: "", sortOrder: i }));
    const servers = Array.from({ length: 2000 }, (_, i) => ({
      ...base,
      id: `s${i}`,
      label: `web-${i}`,
      host: `10.0.${i >> 8}.${i & 255}`,
      port: 22,
      username: "deploy",
      folder: `f${i % 200}`,
      tags: [],
      sortOrder: i,
    }));
    useInventoryStore.setState({
      folders: Object.fromEntries(folders.map((f) => [f.id, f])),
      servers: Object.fromEntries(servers.map((s) => [s.id, s])),
    });
    return { folders: folders.map((f) => f.id) };
  }
  const body = () => screen.getByTestId("servers-panel").querySelector<HTMLElement>(".k-servers-body")!;
  const drawnRows = () => screen.getByTestId("servers-panel").querySelectorAll(".k-server-row:not([data-testid='server-row-local'])").length;
  const scrollTo = (px: number) =>
    act(() => {
      body().scrollTop = px;
      body().dispatchEvent(new Event("scroll"));
    });

  it("draws only the lines in view, and the ones scrolled to inside their folder's drop section", () => {
    seedLarge();
    panel();
    expect(screen.getByTestId("servers-footer")).toHaveTextContent("2000 servers");
    expect(screen.getByText("web-0")).toBeInTheDocument();
    expect(drawnRows()).toBeGreaterThan(5);
    expect(drawnRows()).toBeLessThan(60);
    // The local row; each folder a header and ten rows (folder 150 holds web-150, web-350, …); last the
    // empty ungrouped list's header and text.
    const list = body().querySelector<HTMLElement>(".k-servers-list")!;
    expect(Number.parseFloat(list.style.height)).toBe(48 + 200 * (32 + 10 * 48) + 32 + 30);
    scrollTo(48 + 150 * (32 + 10 * 48));
    expect(screen.queryByText("web-0")).toBeNull();
    const row = screen.getByTestId("server-row-s1950");
    const section = row.closest("section")!;
    expect(section).toHaveAttribute("data-testid", "group-folder:f150");
    expect(section).toHaveAttribute("data-drop-folder", "f150");
    expect(within(section).getByText("Folder 150")).toBeInTheDocument();
    expect(drawnRows()).toBeLessThan(60);
  });

  it("folds a folder away and back, and finds a server deep in the list by search", async () => {
    seedLarge();
    const user = userEvent.setup();
    panel();
    const height = () => Number.parseFloat(body().querySelector<HTMLElement>(".k-servers-list")!.style.height);
    const full = height();
    const toggle = within(screen.getByTestId("group-folder:f0")).getByRole("button", { name: /Folder 000/ });
    await user.click(toggle);
    expect(toggle).toHaveAttribute("aria-expanded", "false");
    expect(screen.queryByText("web-0")).toBeNull();
    expect(height()).toBe(full - 10 * 48);
    // The next folder's rows moved up into view.
    expect(screen.getByText("web-1")).toBeInTheDocument();
    await user.click(toggle);
    expect(screen.getByText("web-0")).toBeInTheDocument();

    await user.type(screen.getByTestId("servers-search"), "1999");
    expect(screen.getByTestId("server-row-s1999")).toHaveTextContent("deploy@10.0.7.207");
    expect(drawnRows()).toBe(1);
  });

  it("moves the focus with the arrow keys and Home and End, drawing the lines it reaches", async () => {
    seedLarge();
    const user = userEvent.setup();
    panel();
    screen.getByTestId("server-row-local").focus();
    await user.keyboard("{ArrowDown}");
    expect(document.activeElement).toBe(within(screen.getByTestId("group-folder:f0")).getByRole("button", { name: /Folder 000/ }));
    await user.keyboard("{ArrowDown}");
    expect(document.activeElement).toBe(screen.getByTestId("server-row-s0"));
    await user.keyboard("{ArrowUp}{ArrowUp}");
    expect(document.activeElement).toBe(screen.getByTestId("server-row-local"));
    // End scrolls to the last line that takes the focus (the empty ungrouped list's header, past its
    // text); it is focused once the window has drawn it.
    await user.keyboard("{End}");
    expect(body().scrollTop).toBeGreaterThan(0);
    act(() => void body().dispatchEvent(new Event("scroll")));
    expect(document.activeElement).toBe(within(screen.getByTestId("group-ungrouped")).getByRole("button", { name: /Ungrouped/ }));
    await user.keyboard("{ArrowUp}");
    expect(document.activeElement).toBe(screen.getByTestId("server-row-s1999"));
    await user.keyboard("{Home}");
    act(() => void body().dispatchEvent(new Event("scroll")));
    expect(document.activeElement).toBe(screen.getByTestId("server-row-local"));
  });
});
