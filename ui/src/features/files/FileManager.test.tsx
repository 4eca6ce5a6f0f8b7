import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { toast, Toaster } from "sonner";
import { PromptHost } from "@/components/ui/PromptHost";
import { TooltipProvider } from "@/components/ui/controls";
import { queryClient } from "@/lib/queryClient";
import { emit } from "@/lib/shell";
import { installScriptedCore, type Handler } from "@/test/scriptedCore";
import type { SessionEntry } from "@/stores/sessions";
import { useSettingsStore } from "@/stores/settings";
import type { FsEntry } from "@/types/ipc";
import { fsEntry } from "./testing";
import { resetDropMemory } from "./dnd";
import { FileManager } from "./FileManager";
import { runPaneJobs } from "./ops";
import { remoteSource } from "./source";

const fe = fsEntry;

const session = (id: string, profileId: string | null, host = "web1"): SessionEntry => ({
  id,
  snapshot: {
    id,
    profileId,
    host,
    port: 22,
    username: "u",
    banner: null,
    connectedAt: "2026-01-01T00:00:00Z",
    jumpCount: 0,
    environment: {} as SessionEntry["snapshot"]["environment"],
  },
  label: host,
  connectionState: "live",
  view: "terminal",
  terminals: [],
  activeTerminalId: null,
  terminalLayout: null,
  recordingTerminalId: null,
});

const REMOTE = { "/home/u": [fe("/home/u", "site", "directory"), fe("/home/u", "site.tar.gz"), fe("/home/u", "notes.txt")] };
const LOCAL = { "/home/me": [fe("/home/me", "report.pdf")] };

function core(extra: Record<string, Handler> = {}) {
  const listing = (tree: Record<string, FsEntry[]>, home: string) => (a: Record<string, unknown>) => {
    const path = (a.path as string) || home;
    if (!tree[path]) throw { kind: "sftp", message: `no such file ${path}`, data: null };
    return { path, entries: tree[path] };
  };
  return installScriptedCore({
    sftp_list: listing(REMOTE, "/home/u"),
    local_list: listing(LOCAL, "/home/me"),
    "plugin:window|scale_factor": () => 1,
    "plugin:store|load": () => 1,
    "plugin:store|get": () => null,
    "plugin:store|set": () => null,
    transfer_upload: (a) => (a.localPaths as string[]).map(() => ({})),
    transfer_download: (a) => (a.remotePaths as string[]).map(() => ({})),
    sftp_archive_create: () => null,
    local_copy: () => null,
    ...extra,
  });
}

function mount(entry: SessionEntry) {
  return render(
    <QueryClientProvider client={queryClient}>
      <TooltipProvider>
        <FileManager sessionId={entry.id} session={entry} />
      </TooltipProvider>
      <PromptHost />
      <Toaster />
    </QueryClientProvider>,
  );
}

const rowsOf = (side: "local" | "remote") =>
  within(screen.getByTestId(`file-pane-${side}`)).queryAllByTestId("file-row");
const row = (side: "local" | "remote", name: string) => rowsOf(side).find((r) => r.dataset.name === name)!;

async function menuOf(user: ReturnType<typeof userEvent.setup>, r: HTMLElement) {
  await user.pointer({ keys: "[MouseRight]", target: r });
  return screen.findByRole("menu");
}

const dropFiles = (paths: string[]) =>
  act(async () => {
    emit("window://drag-drop", { paths, position: { x: 0, y: 0 } });
    await new Promise((r) => setTimeout(r, 0));
  });

describe("the file manager against a scripted core", () => {
  let scripted: ReturnType<typeof core>;
  beforeEach(() => {
    queryClient.clear();
    resetDropMemory();
    useSettingsStore.setState({ dualPane: false, localStartPath: "", localPaneSize: 40, showHiddenFiles: false });
  });
  afterEach(() => {
    // Notices left over from one case would hold back the next case's in the toaster's queue.
    cleanup();
    toast.dismiss();
    scripted?.uninstall();
  });

  it("offers archive actions by row and creates an archive with a checked name", async () => {
    scripted = core();
    const user = userEvent.setup();
    mount(session("s1", "p1"));
    await waitFor(() => expect(rowsOf("remote")).toHaveLength(3));

    let menu = await menuOf(user, row("remote", "notes.txt"));
    expect(within(menu).queryByText("Extract here")).toBeNull();
    // The local pane is hidden, so nothing sends to it.
    expect(within(menu).queryByText("Download to this computer")).toBeNull();
    await user.keyboard("{Escape}");
    menu = await menuOf(user, row("remote", "site.tar.gz"));
    expect(within(menu).getByText("Extract here")).toBeInTheDocument();
    await user.keyboard("{Escape}");

    menu = await menuOf(user, row("remote", "site"));
    await user.click(within(menu).getByText("Compress…"));
    const prompt = await screen.findByRole("dialog");
    expect(prompt).toHaveTextContent("Compress site");
    expect(prompt).toHaveTextContent("Created in /home/u.");
    const field = within(prompt).getByRole("textbox");
    expect(field).toHaveValue("site.tar.gz");
    await user.clear(field);
    await user.type(field, "site.rar");
    await user.click(within(prompt).getByRole("button", { name: "Create" }));
    expect(await within(prompt).findByText("Use a .tar.gz, .tgz, .tar or .zip name.")).toBeInTheDocument();
    await user.clear(field);
    await user.type(field, "backup.zip");
    await user.click(within(prompt).getByRole("button", { name: "Create" }));
    await waitFor(() =>
      expect(scripted.of("sftp_archive_create")).toEqual([{ sessionId: "s1", sources: ["/home/u/site"], archive: "/home/u/backup.zip" }]),
    );
    expect(await screen.findByText("Created backup.zip")).toBeInTheDocument();
  });

  it("uploads desktop drops into the remote folder, without junk, once per drop", async () => {
    scripted = core();
    mount(session("s1", "p1"));
    await waitFor(() => expect(rowsOf("remote")).toHaveLength(3));

    await dropFiles(["/tmp/.DS_Store"]);
    expect(scripted.of("transfer_upload")).toEqual([]);
    await dropFiles(["file:///tmp/My%20File.txt", "/tmp/._x", "/tmp/b"]);
    await dropFiles(["file:///tmp/My%20File.txt", "/tmp/._x", "/tmp/b"]);
    await waitFor(() =>
      expect(scripted.of("transfer_upload")).toEqual([{ sessionId: "s1", localPaths: ["/tmp/My File.txt", "/tmp/b"], remoteDir: "/home/u" }]),
    );
    expect(await screen.findByText("Queued 2 entries")).toBeInTheDocument();
  });

  it("says when the transfer queue refuses, with the core's message", async () => {
    scripted = core({
      transfer_upload: () => {
        throw { kind: "invalid", message: "transfer_upload is not available in this build.", data: null };
      },
    });
    mount(session("s1", "p1"));
    await waitFor(() => expect(rowsOf("remote")).toHaveLength(3));
    await dropFiles(["/tmp/a"]);
    expect(await screen.findByText("Could not queue the upload")).toBeInTheDocument();
    expect(screen.getByText("transfer_upload is not available in this build.")).toBeInTheDocument();
  });

  it("copies desktop drops into the folder of this computer's only pane", async () => {
    scripted = core();
    mount(session("l1", "local", "this computer"));
    await waitFor(() => expect(rowsOf("local")).toHaveLength(1));
    await dropFiles(["/tmp/a.txt", "/tmp/b.txt"]);
    await waitFor(() =>
      expect(scripted.of("local_copy")).toEqual([
        { from: "/tmp/a.txt", to: "/home/me/a.txt" },
        { from: "/tmp/b.txt", to: "/home/me/b.txt" },
      ]),
    );
    expect(await screen.findByText("Copied 2 items")).toBeInTheDocument();
  });

  it("sends a remote selection to the local pane's folder when both panes show", async () => {
    scripted = core();
    useSettingsStore.setState({ dualPane: true });
    const user = userEvent.setup();
    mount(session("s1", "p1"));
    await waitFor(() => expect(rowsOf("remote")).toHaveLength(3));
    await waitFor(() => expect(rowsOf("local")).toHaveLength(1));
    const menu = await menuOf(user, row("remote", "notes.txt"));
    await user.click(within(menu).getByText("Download to this computer"));
    await waitFor(() =>
      expect(scripted.of("transfer_download")).toEqual([{ sessionId: "s1", remotePaths: ["/home/u/notes.txt"], localDir: "/home/me" }]),
    );
    expect(await screen.findByText("Queued 1 entry")).toBeInTheDocument();
  });

  // Each way a copy crosses between the sides, through the shell's dialog where it asks for places.
  it.each([
    {
      what: "Download to… (local pane hidden) into the chosen folder",
      dualPane: false,
      open: { menu: "row", side: "remote", name: "notes.txt" },
      item: "Download to…",
      picked: "/mnt/usb",
      dialog: { title: "Save notes.txt into", directory: true, multiple: false },
      cmd: "transfer_download",
      args: { sessionId: "s1", remotePaths: ["/home/u/notes.txt"], localDir: "/mnt/usb" },
      notice: "Queued 1 entry",
    },
    {
      what: "Upload files from the server pane's menu",
      dualPane: false,
      open: { menu: "pane", side: "remote" },
      item: "Upload files",
      picked: ["/home/me/a.txt", "/home/me/.DS_Store", "/home/me/b.txt"],
      dialog: { title: "Upload files to server", directory: false, multiple: true },
      cmd: "transfer_upload",
      args: { sessionId: "s1", localPaths: ["/home/me/a.txt", "/home/me/b.txt"], remoteDir: "/home/u" },
      notice: "Queued 2 entries",
    },
    {
      what: "Upload folders from the server pane's menu",
      dualPane: true,
      open: { menu: "pane", side: "remote" },
      item: "Upload folders",
      picked: ["/home/me/site"],
      dialog: { title: "Upload folders to server", directory: true, multiple: true },
      cmd: "transfer_upload",
      args: { sessionId: "s1", localPaths: ["/home/me/site"], remoteDir: "/home/u" },
      notice: "Queued 1 entry",
    },
    {
      what: "Upload to server from a local row",
      dualPane: true,
      open: { menu: "row", side: "local", name: "report.pdf" },
      item: "Upload to server",
      picked: null,
      dialog: null,
      cmd: "transfer_upload",
      args: { sessionId: "s1", localPaths: ["/home/me/report.pdf"], remoteDir: "/home/u" },
      notice: "Queued 1 entry",
    },
  ] as const)("$what", async ({ dualPane, open, item, picked, dialog, cmd, args, notice }) => {
    scripted = core({ "plugin:dialog|open": () => picked });
    useSettingsStore.setState({ dualPane });
    const user = userEvent.setup();
    mount(session("s1", "p1"));
    await waitFor(() => expect(rowsOf("remote")).toHaveLength(3));
    if (dualPane) await waitFor(() => expect(rowsOf("local")).toHaveLength(1));
    let menu: HTMLElement;
    if (open.menu === "row") menu = await menuOf(user, row(open.side, open.name));
    else {
      screen.getByTestId(`file-pane-menu-${open.side}`).focus();
      await user.keyboard("{Enter}");
      menu = await screen.findByRole("menu");
    }
    if (!dualPane) expect(within(menu).queryByText("Download to this computer")).toBeNull();
    await user.click(within(menu).getByText(item));
    await waitFor(() => expect(scripted.of(cmd)).toEqual([args]));
    if (dialog) expect(scripted.of("plugin:dialog|open")).toEqual([expect.objectContaining(dialog)]);
    expect(await screen.findByText(notice)).toBeInTheDocument();
  });

  it("queues nothing when the folder dialog is dismissed", async () => {
    scripted = core({ "plugin:dialog|open": () => null });
    const user = userEvent.setup();
    mount(session("s1", "p1"));
    await waitFor(() => expect(rowsOf("remote")).toHaveLength(3));
    await user.click(within(await menuOf(user, row("remote", "notes.txt"))).getByText("Download to…"));
    await waitFor(() => expect(scripted.of("plugin:dialog|open")).toHaveLength(1));
    expect(scripted.of("transfer_download")).toEqual([]);
  });

  it("runs moves within a pane in order and stops at the first failure", async () => {
    scripted = core({
      sftp_rename: (a) => {
        if (a.from === "/srv/b") throw { kind: "sftp", message: "SFTP error: permission denied", data: null };
        return null;
      },
    });
    render(<Toaster />);
    const ok = await runPaneJobs(
      remoteSource("s9"),
      [
        { from: "/srv/a", to: "/srv/x/a" },
        { from: "/srv/b", to: "/srv/x/b" },
        { from: "/srv/c", to: "/srv/x/c" },
      ],
      false,
    );
    expect(ok).toBe(false);
    expect(scripted.of("sftp_rename").map((a) => a.from)).toEqual(["/srv/a", "/srv/b"]);
    expect(await screen.findByText("SFTP error: permission denied")).toBeInTheDocument();
  });
});
