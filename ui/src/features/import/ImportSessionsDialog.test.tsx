import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
vi.mock("sonner", () => import("@/test/toastMock"));
import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { toasts } from "@/test/toastMock";
import { installScriptedCore } from "@/test/scriptedCore";
import { DEFAULT_INVENTORY, useInventoryStore } from "@/stores/inventory";
import { whenHydrated } from "@/stores/persist";
import { liveServers } from "@/features/inventory/store";
import { provideVault } from "@/features/inventory/vault";
import { Welcome } from "@/app/Welcome";
import { useAppDialogs } from "@/app/useAppDialogs";
import type { SessionImport } from "@/types/ipc";
import { ImportSessionsDialog } from "./ImportSessionsDialog";
import { ImportSessionsButton } from "./ImportSessionsMenu";
import { importedHost as host, TEST_KEY as KEY } from "./testKit";
import { plainVault } from "@/test/plainVault";



function Shell() {
  const d = useAppDialogs();
  return (
    <>
      <Welcome onAddServer={() => {}} onImport={d.openImport} />
      <ImportSessionsButton onImport={d.openImport} />
      <ImportSessionsDialog
        open={d.importDialog.open}
        onOpenChange={(open) => d.setImportDialog((s) => ({ ...s, open }))}
        token={d.importDialog.token}
        data={d.importDialog.data}
        source={d.importDialog.source}
      />
    </>
  );
}

/** A core answer the test releases when it wants. */
function pending<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

let core: ReturnType<typeof installScriptedCore>;
beforeEach(async () => {
  await whenHydrated(useInventoryStore);
  useInventoryStore.setState({ ...DEFAULT_INVENTORY, dirty: { servers: [], folders: [], snippets: [], deployTargets: [], gitCheckouts: [], knownHosts: [] } });
  toasts.length = 0;
  provideVault(plainVault);
});
afterEach(() => {
  core?.uninstall();
  provideVault(null);
});

const dialog = () => screen.getByTestId("import-dialog");
const rows = () => screen.queryAllByTestId("import-host");

describe("the import dialog", () => {
  it("reads the OpenSSH config, lists what each host brings and saves the chosen ones", async () => {
    const user = userEvent.setup();
    const answer = pending<SessionImport>();
    core = installScriptedCore({ ssh_config_import: () => answer.promise });
    render(<Shell />);
    await user.click(screen.getByTestId("welcome-import-ssh_config"));
    expect(core.of("ssh_config_import")).toEqual([{ path: null }]);
    expect(within(dialog()).getByText("Import from SSH config")).toBeInTheDocument();
    expect(within(dialog()).getByTestId("import-loading")).toHaveTextContent("Reading sessions…");

    answer.resolve({
      source: "ssh_config",
      path: "/home/me/.ssh/config",
      hosts: [
        host("inner", {
          proxyJump: "gw:2222",
          identityFile: "/home/me/.ssh/id_ed25519",
          privateKey: KEY,
          forwards: [
            { kind: "local", bindHost: "127.0.0.1", bindPort: 15432, targetHost: "db", targetPort: 5432 },
            { kind: "dynamic", bindHost: "127.0.0.1", bindPort: 1080, targetHost: null, targetPort: null },
          ],
        }),
        host("gw", { port: 2222 }),
        host("old", { identityFile: "old.ppk", proxyNote: "SOCKS 5 proxy p:1080 not imported" }),
      ],
    });
    await waitFor(() => expect(rows()).toHaveLength(3));
    expect(within(dialog()).getByText("/home/me/.ssh/config")).toBeInTheDocument();
    const details = screen.getAllByTestId("import-host-detail").map((e) => e.textContent);
    expect(details).toEqual([
      "deploy@inner.example:22 · via gw · 2 forwards",
      "deploy@gw.example:2222",
      "deploy@old.example:22 · .ppk (needs puttygen) · SOCKS 5 proxy p:1080 not imported",
    ]);
    expect(screen.getAllByTestId("import-host-key").map((e) => e.textContent)).toEqual(["Key /home/me/.ssh/id_ed25519"]);
    expect(within(rows()[0]!).getByText("Local 127.0.0.1:15432 → db:5432")).toBeInTheDocument();
    expect(within(rows()[0]!).getByText("SOCKS on 127.0.0.1:1080")).toBeInTheDocument();

    const confirm = screen.getByTestId("import-confirm");
    expect(confirm).toHaveTextContent("Import 3 selected");
    for (const alias of ["inner", "gw", "old"]) await user.click(screen.getByRole("checkbox", { name: `Import ${alias}` }));
    expect(confirm).toHaveTextContent("Import selected");
    expect(confirm).toBeDisabled();
    // "via …" says what the import saves: gw unticked and not in the inventory, no jump host.
    expect(screen.getAllByTestId("import-host-detail")[0]).toHaveTextContent("deploy@inner.example:22 · via gw:2222 (not found: saved without a jump host) · 2 forwards");
    await user.click(screen.getByRole("checkbox", { name: "Import inner" }));
    await user.click(screen.getByRole("checkbox", { name: "Import gw" }));
    const [first] = within(rows()[0]!).getAllByTestId("import-forward-autostart");
    await user.click(first!);
    expect(confirm).toHaveTextContent("Import 2 selected");
    await user.click(confirm);

    await waitFor(() => expect(screen.queryByTestId("import-dialog")).toBeNull());
    const saved = liveServers();
    expect(saved.map((s) => s.label).sort()).toEqual(["gw", "inner"]);
    const inner = saved.find((s) => s.label === "inner")!;
    expect(inner.jumpHost).toBe(saved.find((s) => s.label === "gw")!.id);
    expect(inner.options.port_forwards?.map((f) => f.autoStart)).toEqual([true, false]);
    expect(toasts).toEqual([["success", "Imported 2 hosts from SSH config", undefined]]);
  });

  it("marks a host whose address holds a token it cannot expand, and never imports it", async () => {
    const user = userEvent.setup();
    const note = "HostName 10.0.0.%p holds %p, which cannot be expanded here";
    core = installScriptedCore({
      ssh_config_import: () => ({
        source: "ssh_config",
        path: "/c",
        hosts: [host("seven", { host: "10.0.0.seven" }), host("odd", { host: "10.0.0.%p", hostNote: note })],
      }),
    });
    render(<Shell />);
    await user.click(screen.getByTestId("welcome-import-ssh_config"));
    await waitFor(() => expect(rows()).toHaveLength(2));
    const odd = rows()[1]!;
    expect(odd).toHaveAttribute("data-unusable", "true");
    expect(within(odd).getByTestId("import-host-note")).toHaveTextContent(`${note}; not imported`);
    expect(rows()[0]).not.toHaveAttribute("data-unusable");
    expect(within(rows()[0]!).queryByTestId("import-host-note")).toBeNull();
    const box = screen.getByRole("checkbox", { name: "Import odd" });
    expect(box).not.toBeChecked();
    expect(box).toBeDisabled();
    await user.click(box);
    expect(box).not.toBeChecked();
    expect(screen.getByTestId("import-confirm")).toHaveTextContent("Import 1 selected");
    await user.click(screen.getByTestId("import-confirm"));
    await waitFor(() => expect(screen.queryByTestId("import-dialog")).toBeNull());
    expect(liveServers().map((s) => [s.label, s.host])).toEqual([["seven", "10.0.0.seven"]]);
  });

  it("tells a failed read and closes; a new start lists afresh with every host chosen", async () => {
    const user = userEvent.setup();
    let answer: () => unknown = () => {
      throw { kind: "io", message: "could not read /home/me/.ssh/config: No such file or directory (os error 2)", data: null };
    };
    core = installScriptedCore({ ssh_config_import: () => answer() });
    render(<Shell />);
    await user.click(screen.getByTestId("welcome-import-ssh_config"));
    await waitFor(() => expect(screen.queryByTestId("import-dialog")).toBeNull());
    expect(toasts).toEqual([
      ["error", "Could not read SSH config sessions", { description: "could not read /home/me/.ssh/config: No such file or directory (os error 2)" }],
    ]);

    answer = () => ({ source: "ssh_config", path: "", hosts: [] });
    await user.click(screen.getByTestId("welcome-import-ssh_config"));
    await waitFor(() => expect(within(dialog()).getByText("No SSH sessions found in this file.")).toBeInTheDocument());
    expect(within(dialog()).getByText("Selected sessions become Kavrin server profiles.")).toBeInTheDocument();
    expect(screen.getByTestId("import-confirm")).toBeDisabled();
    await user.click(within(dialog()).getByRole("button", { name: "Cancel" }));

    answer = () => ({ source: "ssh_config", path: "/c", hosts: [host("a"), host("b")] });
    await user.click(screen.getByTestId("welcome-import-ssh_config"));
    await waitFor(() => expect(rows()).toHaveLength(2));
    await user.click(screen.getByRole("checkbox", { name: "Import a" }));
    expect(screen.getByTestId("import-confirm")).toHaveTextContent("Import 1 selected");
    await user.click(within(dialog()).getByRole("button", { name: "Cancel" }));
    await user.click(screen.getByTestId("welcome-import-ssh_config"));
    await waitFor(() => expect(screen.getByTestId("import-confirm")).toHaveTextContent("Import 2 selected"));
  });

  it("asks for the PuTTY and MobaXterm files, and a cancelled chooser closes without a word", async () => {
    const user = userEvent.setup();
    let chosen: string | string[] | null = null;
    core = installScriptedCore({
      "plugin:dialog|open": () => chosen,
      putty_import: (a) => ({ source: "putty", path: a.path, hosts: [host("p", { identityFile: "k.ppk" })] }),
      mobaxterm_import: (a) => ({ source: "mobaxterm", path: a.path, hosts: [host("m")] }),
    });
    render(<Shell />);
    await user.click(screen.getByTestId("welcome-import-putty"));
    await waitFor(() => expect(screen.queryByTestId("import-dialog")).toBeNull());
    expect(core.of("plugin:dialog|open")[0]).toMatchObject({
      title: "Select a PuTTY sessions .reg export",
      multiple: false,
      filters: [
        { name: "PuTTY registry export", extensions: ["reg"] },
        { name: "All files", extensions: ["*"] },
      ],
    });
    expect(core.of("putty_import")).toEqual([]);
    expect(toasts).toEqual([]);

    chosen = ["/a.reg", "/b.reg"];
    await user.click(screen.getByTestId("welcome-import-putty"));
    await waitFor(() => expect(screen.queryByTestId("import-dialog")).toBeNull());
    expect(core.of("putty_import")).toEqual([]);

    chosen = "/tmp/sessions.reg";
    await user.click(screen.getByTestId("welcome-import-putty"));
    await waitFor(() => expect(rows()).toHaveLength(1));
    expect(core.of("putty_import")).toEqual([{ path: "/tmp/sessions.reg" }]);
    expect(within(dialog()).getByText("Import from PuTTY")).toBeInTheDocument();
    await user.click(screen.getByTestId("import-confirm"));
    await waitFor(() => expect(screen.queryByTestId("import-dialog")).toBeNull());
    expect(toasts.at(-1)).toEqual([
      "success",
      "Imported 1 host from PuTTY",
      { description: "1 PuTTY .ppk key skipped — install puttygen or use the SSH agent." },
    ]);

    chosen = "/tmp/s.mxtsessions";
    await user.click(screen.getByTestId("welcome-import-mobaxterm"));
    await waitFor(() => expect(rows()).toHaveLength(1));
    expect(core.of("plugin:dialog|open").at(-1)).toMatchObject({
      title: "Select a MobaXterm .mxtsessions export",
      filters: [
        { name: "MobaXterm sessions", extensions: ["mxtsessions", "ini"] },
        { name: "All files", extensions: ["*"] },
      ],
    });
    expect(core.of("mobaxterm_import")).toEqual([{ path: "/tmp/s.mxtsessions" }]);
  });

  it("offers the sources from the servers panel's button, with the .ppk note", async () => {
    const user = userEvent.setup();
    core = installScriptedCore({ ssh_config_import: () => ({ source: "ssh_config", path: "/c", hosts: [host("a")] }) });
    render(<Shell />);
    const button = screen.getByRole("button", { name: "Import sessions" });
    expect(button).toHaveAttribute("title", "Import sessions");
    await user.click(button);
    const menu = await screen.findByRole("menu");
    expect(within(menu).getByText("Import from")).toBeInTheDocument();
    expect(within(menu).getAllByRole("menuitem").map((i) => [i.textContent, i.getAttribute("aria-disabled")])).toEqual([
      ["~/.ssh/config", null],
      ["PuTTY (.reg)", null],
      ["MobaXterm (.mxtsessions)", null],
      ["Keys in .ppk need the SSH agent", "true"],
    ]);
    await user.click(within(menu).getByText("~/.ssh/config"));
    await waitFor(() => expect(rows()).toHaveLength(1));
  });
});
