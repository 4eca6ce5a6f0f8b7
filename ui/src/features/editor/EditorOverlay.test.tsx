import { describe, expect, it, vi, beforeEach } from "vitest";
import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { Toaster } from "sonner";
import { PromptHost } from "@/components/ui/PromptHost";
import { queryClient } from "@/lib/queryClient";
import { TooltipProvider } from "@/components/ui/controls";
import { openInEditor, useSessionFilesStore } from "@/features/files/sessionFiles";
import type { FileDataSource, TextRead } from "@/features/files/source";
import type { FileStat } from "@/types/ipc";

const script = vi.hoisted(() => ({
  read: { text: "", invalidUtf8: false } as TextRead,
  writes: [] as string[],
  stats: [] as { sizeBytes: number; modifiedAt: number }[],
}));
// One source a side, as the real ones are.
const sources = vi.hoisted(() => new Map<string, unknown>());
vi.mock("@/features/files/source", () => ({
  sourceFor: (side: string) => {
    if (!sources.has(side)) sources.set(side, makeSource(side));
    return sources.get(side);
  },
}));

function makeSource(side: string): Partial<FileDataSource> {
  return {
    side: side as "local",
    readText: async () => script.read,
    writeText: async (_p: string, c: string) => void script.writes.push(c),
    // The remote side reports size and time; each stat takes the next scripted answer (the last repeats).
    stat:
      side === "remote"
        ? async (path: string): Promise<FileStat> => {
            const s = script.stats.length > 1 ? script.stats.shift()! : script.stats[0];
            return { path, kind: "file", ...s };
          }
        : undefined,
  };
}

// jsdom measures no text; CodeMirror only needs the calls to exist.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

import { EditorOverlay } from "./EditorOverlay";

function mount(path = "local:/home/u/notes.txt") {
  useSessionFilesStore.getState().setEditorPath("s1", path);
  render(
    <QueryClientProvider client={queryClient}>
      <TooltipProvider>
        <EditorOverlay sessionId="s1" path={path} />
      </TooltipProvider>
      <PromptHost />
      <Toaster />
    </QueryClientProvider>,
  );
}

describe("editor", () => {
  beforeEach(() => {
    queryClient.clear();
    script.writes = [];
    script.stats = [];
    useSessionFilesStore.getState().setEditorPath("s1", null);
  });

  it("opens a file whose bytes were replaced read-only and refuses Ctrl+S", async () => {
    script.read = { text: "caf\uFFFD", invalidUtf8: true };
    const user = userEvent.setup();
    mount();
    expect(await screen.findByTestId("editor-read-only")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Save/ })).toBeDisabled();
    await user.keyboard("{Control>}s{/Control}");
    expect(await screen.findByText("Could not save the file")).toBeInTheDocument();
    expect(script.writes).toEqual([]);
  });

  it("saves a clean file again with Ctrl+S", async () => {
    script.read = { text: "hello", invalidUtf8: false };
    const user = userEvent.setup();
    mount();
    await screen.findByTestId("code-view");
    expect(screen.queryByTestId("editor-read-only")).toBeNull();
    await user.keyboard("{Control>}s{/Control}");
    await waitFor(() => expect(script.writes).toEqual(["hello"]));
    expect(await screen.findByText("Saved notes.txt")).toBeInTheDocument();
  });

  it("asks before saving over a copy that changed on the server, and writes only when told to", async () => {
    script.read = { text: "v1", invalidUtf8: false };
    // Baseline when opened, then a newer copy at every later look.
    script.stats = [
      { sizeBytes: 2, modifiedAt: 100 },
      { sizeBytes: 9, modifiedAt: 200 },
    ];
    const user = userEvent.setup();
    mount("/srv/app.conf");
    await screen.findByTestId("code-view");
    await waitFor(() => expect(script.stats).toHaveLength(1));

    await user.keyboard("{Control>}s{/Control}");
    let dialog = await screen.findByTestId("confirm-dialog");
    expect(dialog).toHaveTextContent("Overwrite the newer copy on the server?");
    await user.click(within(dialog).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByTestId("confirm-dialog")).toBeNull());
    expect(script.writes).toEqual([]);

    await user.keyboard("{Control>}s{/Control}");
    dialog = await screen.findByTestId("confirm-dialog");
    await user.click(within(dialog).getByRole("button", { name: "Save anyway" }));
    await waitFor(() => expect(script.writes).toEqual(["v1"]));
    expect(await screen.findByText("Saved app.conf")).toBeInTheDocument();
  });
});

describe("opening another file", () => {
  it("asks before dropping unsaved edits, and keeps them on a refusal", async () => {
    const files = useSessionFilesStore.getState();
    files.setEditorPath("s2", "/srv/a.txt");
    files.setEditorDraft("s2", "edited");
    files.setEditorDirty("s2", true);
    const asked: string[] = [];
    expect(await openInEditor("s2", "/srv/b.txt", async (n) => (asked.push(n), false))).toBe(false);
    expect(useSessionFilesStore.getState().bySession.s2).toMatchObject({ editorPath: "/srv/a.txt", editorDraft: "edited", editorDirty: true });
    expect(await openInEditor("s2", "/srv/b.txt", async (n) => (asked.push(n), true))).toBe(true);
    expect(asked).toEqual(["a.txt", "a.txt"]);
    expect(useSessionFilesStore.getState().bySession.s2).toMatchObject({ editorPath: "/srv/b.txt", editorDraft: null, editorDirty: false });
  });
});
