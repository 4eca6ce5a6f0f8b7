import { describe, expect, it, vi, beforeEach } from "vitest";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { Toaster } from "sonner";
import { PromptHost } from "@/components/ui/PromptHost";
import { installSelectionGuard } from "@/lib/pointerDrag";
import { queryClient } from "@/lib/queryClient";
import type { DirectoryListing, FsEntry } from "@/types/ipc";
import { FilePane } from "./FilePane";
import { fsEntry } from "./testing";
import type { FileDataSource } from "./source";

const e = fsEntry;

/** A scripted core: a tiny tree in memory behind the data source interface. */
function scriptedSource(tree: Record<string, FsEntry[]>, failRemove = false) {
  const calls: string[] = [];
  const source: FileDataSource = {
    side: "remote",
    sessionId: "s1",
    listKey: (p) => ["sftp", "s1", p],
    staleKey: ["sftp", "s1"],
    list: async (p): Promise<DirectoryListing> => {
      const path = p || "/home/u";
      if (!tree[path]) throw { kind: "sftp", message: `SFTP error: no such file ${path}` };
      return { path, entries: tree[path] };
    },
    createDirectory: async (p) => void calls.push(`mkdir ${p}`),
    rename: async (a, b) => void calls.push(`mv ${a} ${b}`),
    copy: async (a, b) => void calls.push(`cp ${a} ${b}`),
    remove: async (p, r) => {
      calls.push(`rm ${p} ${r}`);
      if (failRemove) throw { kind: "sftp", message: "SFTP error: permission denied" };
      for (const k of Object.keys(tree)) tree[k] = tree[k].filter((x) => x.path !== p);
    },
    setPermissions: async (p, m) => void calls.push(`chmod ${p} ${m.toString(8)}`),
    readText: async () => ({ text: "", invalidUtf8: false }),
    writeText: async () => null,
  };
  return { source, calls };
}

function mount(source: FileDataSource, onNavigate = vi.fn(), path = "") {
  const ui = (p: string) => (
    <QueryClientProvider client={queryClient}>
      <FilePane source={source} sessionId="s1" path={p} title="web1" onNavigate={onNavigate} onOpenFile={() => undefined} />
      <PromptHost />
      <Toaster />
    </QueryClientProvider>
  );
  const r = render(ui(path));
  return { ...r, onNavigate, go: (p: string) => r.rerender(ui(p)) };
}

const rowNames = () => screen.getAllByTestId("file-row").map((r) => r.querySelector(".k-fp-label")?.textContent);

describe("FilePane against a scripted core", () => {
  beforeEach(() => queryClient.clear());

  it("lists the starting directory with folders first, hides dotfiles, and navigates", async () => {
    const { source } = scriptedSource({
      "/home/u": [e("/home/u", "b.txt"), e("/home/u", ".profile"), e("/home/u", "src", "directory")],
      "/home/u/src": [e("/home/u/src", "main.c")],
    });
    const user = userEvent.setup();
    // Two taps count as a double tap within a time window; a still clock keeps a loaded machine inside it.
    const clock = vi.spyOn(Date, "now").mockReturnValue(1_000_000);
    const m = mount(source);
    await waitFor(() => expect(rowNames()).toEqual(["src", "b.txt"]));
    expect(screen.getByTestId("file-pane-footer")).toHaveTextContent("2 items");
    await user.dblClick(screen.getAllByTestId("file-row")[0]);
    expect(m.onNavigate).toHaveBeenCalledWith("/home/u/src");
    m.go("/home/u/src");
    await waitFor(() => expect(rowNames()).toEqual(["main.c"]));
    await user.dblClick(screen.getByTestId("file-row-parent"));
    expect(m.onNavigate).toHaveBeenLastCalledWith("/home/u");
    clock.mockRestore();
  });

  it("shows a failed listing with Try again", async () => {
    const { source } = scriptedSource({});
    mount(source, vi.fn(), "/nope");
    const box = await screen.findByTestId("file-pane-error");
    expect(box).toHaveTextContent("Could not read this directory");
    expect(box).toHaveTextContent("SFTP error: no such file /nope");
    expect(within(box).getByRole("button", { name: "Try again" })).toBeInTheDocument();
  });

  it("deletes the selection after one confirmation, folders recursively", async () => {
    const { source, calls } = scriptedSource({
      "/home/u": [e("/home/u", "a.txt"), e("/home/u", "logs", "directory")],
    });
    const user = userEvent.setup();
    mount(source);
    await waitFor(() => expect(rowNames()).toEqual(["logs", "a.txt"]));
    const [logs, a] = screen.getAllByTestId("file-row");
    await user.click(logs);
    await user.keyboard("{Shift>}");
    await user.click(a);
    await user.keyboard("{/Shift}");
    expect(screen.getByTestId("file-pane-footer")).toHaveTextContent("2 selected");
    await user.keyboard("{Delete}");
    const dialog = await screen.findByTestId("confirm-dialog");
    expect(dialog).toHaveTextContent("Delete 2 items?");
    expect(dialog).toHaveTextContent("Folders go with everything inside them, and there is no undo.");
    await user.click(within(dialog).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(calls).toEqual(["rm /home/u/logs true", "rm /home/u/a.txt false"]));
    expect(await screen.findByText("Deleted 2 items")).toBeInTheDocument();
  });

  it("stops at the first failure with the core's message and refreshes nothing", async () => {
    const { source, calls } = scriptedSource({ "/home/u": [e("/home/u", "a.txt"), e("/home/u", "b.txt")] }, true);
    const user = userEvent.setup();
    mount(source);
    await waitFor(() => expect(rowNames()).toEqual(["a.txt", "b.txt"]));
    await user.click(screen.getAllByTestId("file-row")[0]);
    await user.keyboard("{Control>}a{/Control}{Delete}");
    await user.click(within(await screen.findByTestId("confirm-dialog")).getByRole("button", { name: "Delete" }));
    expect(await screen.findByText("SFTP error: permission denied")).toBeInTheDocument();
    expect(calls).toEqual(["rm /home/u/a.txt false"]);
  });

  it("shows each entry's own modification date, and its whole name on hover", async () => {
    // 2024-03-05 12:00 UTC, in whole seconds as the core sends it.
    const when = Date.UTC(2024, 2, 5, 12, 0) / 1000;
    const long = "a-name-long-enough-to-be-cut-short-in-a-narrow-pane.txt";
    const { source } = scriptedSource({ "/home/u": [{ ...e("/home/u", long), modifiedAt: when }, { ...e("/home/u", "no-time"), modifiedAt: null }] });
    mount(source);
    const row = await screen.findByText(long).then((label) => label.closest<HTMLElement>('[data-testid="file-row"]')!);
    const modified = row.querySelector(".k-fp-modified")!.textContent ?? "";
    const expected = new Date(when * 1000);
    expect(modified).toContain(String(expected.getFullYear()));
    expect(modified).toContain(expected.toLocaleString(undefined, { month: "short" }));
    expect(modified).toContain(expected.toLocaleString(undefined, { day: "2-digit" }));
    expect(row.querySelector(".k-fp-name")).toHaveAttribute("title", long);
    // No time reported: the formatter's dash, never a made-up date.
    const bare = screen.getByText("no-time").closest<HTMLElement>('[data-testid="file-row"]')!;
    expect(bare.querySelector(".k-fp-modified")).toHaveTextContent("—");
  });

  it("renders only the rows in view of a very large folder", async () => {
    const big = Array.from({ length: 10000 }, (_, i) => e("/home/u", `f${i}`));
    const { source } = scriptedSource({ "/home/u": big });
    mount(source);
    await waitFor(() => expect(screen.getAllByTestId("file-row").length).toBeGreaterThan(0));
    expect(screen.getAllByTestId("file-row").length).toBeLessThan(100);
    expect(screen.getByTestId("file-pane-footer")).toHaveTextContent("10000 items");
    await act(async () => undefined);
  });
});

describe("FilePane and the keyboard focus", () => {
  beforeEach(() => queryClient.clear());

  it.each([
    ["the empty part of the list", () => screen.getByTestId("file-list")],
    ["the footer", () => screen.getByTestId("file-pane-footer")],
  ])("a press on %s takes the keys from a terminal's input to the list", async (_, target) => {
    // The page's selection guard cancels plain presses, as in the window; a terminal had the keys.
    const uninstall = installSelectionGuard();
    const terminalInput = document.createElement("textarea");
    document.body.appendChild(terminalInput);
    const reached: string[] = [];
    terminalInput.addEventListener("keydown", (ev) => reached.push(ev.key));
    try {
      const { source } = scriptedSource({ "/home/u": [e("/home/u", "a.txt"), e("/home/u", "b.txt")] });
      const user = userEvent.setup();
      mount(source);
      await waitFor(() => expect(rowNames()).toEqual(["a.txt", "b.txt"]));
      terminalInput.focus();
      await user.pointer({ keys: "[MouseLeft]", target: target() });
      expect(document.activeElement).toBe(screen.getByTestId("file-list"));
      await user.keyboard("{F5}{F2}{Delete}{Enter}{Control>}a{/Control}");
      expect(reached).toEqual([]);
      expect(screen.getByTestId("file-pane-footer")).toHaveTextContent("2 selected");
    } finally {
      uninstall();
      terminalInput.remove();
    }
  });
});
