import { describe, expect, it, vi, beforeEach } from "vitest";
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { Toaster } from "sonner";
import { queryClient } from "@/lib/queryClient";
import { TooltipProvider } from "@/components/ui/controls";
import { useSessionFilesStore } from "@/features/files/sessionFiles";
import type { FileDataSource, TextRead } from "@/features/files/source";

const script = vi.hoisted(() => ({ read: { text: "", invalidUtf8: false } as TextRead, writes: [] as string[] }));
vi.mock("@/features/files/source", () => ({
  sourceFor: (): Partial<FileDataSource> => ({
    side: "local",
    readText: async () => script.read,
    writeText: async (_p: string, c: string) => void script.writes.push(c),
  }),
}));

// jsdom measures no text; CodeMirror only needs the calls to exist.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

import { EditorOverlay } from "./EditorOverlay";

function mount() {
  useSessionFilesStore.getState().setEditorPath("s1", "local:/home/u/notes.txt");
  render(
    <QueryClientProvider client={queryClient}>
      <TooltipProvider>
        <EditorOverlay sessionId="s1" path="local:/home/u/notes.txt" />
      </TooltipProvider>
      <Toaster />
    </QueryClientProvider>,
  );
}

describe("editor", () => {
  beforeEach(() => {
    queryClient.clear();
    script.writes = [];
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
});
