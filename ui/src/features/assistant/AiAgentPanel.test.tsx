import fs from "node:fs";
import path from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { api } from "@/lib/api";
import { useAuthStore } from "@/features/account/persisted";
import { useCloudStore } from "@/features/sync/reachability";
import { PromptHost } from "@/components/ui/PromptHost";
import { TooltipProvider } from "@/components/ui/controls";
import { useSessionsStore } from "@/stores/sessions";
import { startCloudDouble, type CloudDouble } from "@/test/cloudDouble";
import { installScriptedCore } from "@/test/scriptedCore";
import { toasts } from "@/test/toastMock";
import { AiAgentPanel } from "./AiAgentPanel";
import { sendToAgent } from "./assist";
import { useAiChatsStore } from "./persisted";

vi.mock("sonner", () => import("@/test/toastMock"));

let double: CloudDouble;
let n = 0;
const script = (steps: unknown) => fs.writeFileSync(path.join(double.dir, "ai_script.json"), JSON.stringify(steps));

beforeAll(async () => {
  double = await startCloudDouble();
  api.transport = double.transport;
});
afterAll(() => double.stop());

beforeEach(async () => {
  const pair = await api.request<{ access: string; refresh: string; user: { id: string } }>("/api/v1/auth/register", {
    method: "POST",
    auth: false,
    body: { email: `panel${++n}@test.example`, password: "long enough pw", displayName: "P" },
  });
  useAuthStore.setState({ tokens: { access: pair.access, refresh: pair.refresh }, user: pair.user });
  useCloudStore.setState({ browserOnline: true, reachable: true });
  useAiChatsStore.setState({ chats: {}, order: [], dirty: [], activeId: null });
  for (const id of [...useSessionsStore.getState().order]) useSessionsStore.getState().remove(id);
  toasts.length = 0;
  installScriptedCore({});
});

const renderPanel = () => {
  const user = userEvent.setup();
  render(
    <TooltipProvider>
      <AiAgentPanel />
      <PromptHost />
    </TooltipProvider>,
  );
  return user;
};

describe("the agent panel", () => {
  it("sends a turn from the composer, shows the reply, names the chat and shows the quota", async () => {
    script([{ content: "All **fine**." }]);
    const user = renderPanel();
    await screen.findByTestId("ai-empty");
    await waitFor(() => expect(screen.getByTestId("ai-quota")).toHaveTextContent(/100,000 \/ 100,000 tokens/));
    await user.type(screen.getByTestId("ai-input"), "How is the disk?");
    await user.click(screen.getByTestId("ai-send"));
    await waitFor(() => expect(screen.getByTestId("ai-line-assistant")).toHaveTextContent("All fine."));
    expect(screen.getByTestId("ai-line-user")).toHaveTextContent("How is the disk?");
    expect(screen.getByTestId("ai-title")).toHaveTextContent("How is the disk?");
    expect(screen.getByTestId("ai-input")).toHaveValue("");
    await waitFor(() => expect(screen.getByTestId("ai-quota")).toHaveTextContent(/99,900 \/ 100,000 tokens/));
    const chat = Object.values(useAiChatsStore.getState().chats)[0]!;
    expect(chat.messages).toEqual([
      { role: "user", content: "How is the disk?" },
      { role: "assistant", content: "All **fine**." },
    ]);
  });

  it("offline: the toast, and the draft stays in place", async () => {
    const user = renderPanel();
    await screen.findByTestId("ai-empty");
    await user.type(screen.getByTestId("ai-input"), "hello");
    act(() => useCloudStore.setState({ browserOnline: false }));
    expect(screen.getByTestId("ai-input")).toHaveAttribute("placeholder", "You're offline — AI is paused");
    act(() => sendToAgent("from elsewhere"));
    expect(toasts).toContainEqual(["error", "You're offline — AI is paused", undefined]);
    expect(screen.getByTestId("ai-input")).toHaveValue("hello");
    expect(screen.queryByTestId("ai-line-user")).not.toBeInTheDocument();
  });

  it("a prompt sent before the panel exists is sent once it mounts; a failed turn leaves an error line and a toast", async () => {
    double.faults([{ method: "POST", path: "/api/v1/ai/chat", status: 500, body: '{"error":{"code":"boom","message":"Model overloaded."}}', times: 1 }]);
    sendToAgent("queued before mount");
    renderPanel();
    await waitFor(() => expect(screen.getByTestId("ai-line-error")).toHaveTextContent("Model overloaded."));
    expect(screen.getByTestId("ai-line-user")).toHaveTextContent("queued before mount");
    expect(toasts).toContainEqual(["error", "Kavrin AI failed", { description: "Model overloaded." }]);
    // The turn's messages are stored only when the loop returns.
    expect(Object.values(useAiChatsStore.getState().chats)[0]!.messages).toEqual([]);
  });

  it("deleting the active chat from the history opens a new empty one", async () => {
    script([{ content: "ok" }]);
    const user = renderPanel();
    await screen.findByTestId("ai-empty");
    await user.type(screen.getByTestId("ai-input"), "first");
    await user.click(screen.getByTestId("ai-send"));
    await screen.findByTestId("ai-line-assistant");
    const first = useAiChatsStore.getState().activeId!;
    await user.click(screen.getByRole("button", { name: "Chat history" }));
    await user.click(await screen.findByRole("button", { name: "Delete first" }));
    const dialog = await screen.findByRole("dialog");
    await user.click(within(dialog).getByRole("button", { name: "Confirm" }));
    await screen.findByTestId("ai-empty");
    expect(useAiChatsStore.getState().activeId).not.toBe(first);
    expect(useAiChatsStore.getState().chats[first]!.deletedAt).not.toBeNull();
  });
});
