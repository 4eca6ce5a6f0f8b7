// One turn of the agent panel: the checks before anything is sent, the chat lines its events add, and
// what is stored when it ends. Kept apart from the view so a test can drive it without drawing.

import { toast } from "sonner";
import { errorText } from "@/lib/api";
import { useAuthStore } from "@/features/account/persisted";
import { cloudBannerKind, noteCloudError, noteCloudSuccess, useCloudStore } from "@/features/sync/reachability";
import { useSessionsStore } from "@/stores/sessions";
import { createChat, getChat, updateChat } from "./chats";
import { displayAttachedTurn, runAgent, type AgentEvent } from "./agent";
import { fetchAiQuota } from "./cloud";
import { toolLabel } from "./preview";
import { useAiChatsStore } from "./persisted";
import type { AiChatAttachment, ChatLine } from "./types";

export const OFFLINE_TOAST = "You're offline — AI is paused";
export const UNREACHABLE_TOAST = "Kavrin Cloud is unreachable — AI is paused";

/** Why the assistant cannot send now, or null. */
export function aiPause(): "signed-out" | "offline" | "unreachable" | null {
  const signedIn = !!useAuthStore.getState().tokens;
  if (!signedIn) return "signed-out";
  const c = useCloudStore.getState();
  return cloudBannerKind(true, c.browserOnline, c.reachable);
}

/** Toasts why sending is refused; answers whether it may go ahead. */
export function checkCanSend(): boolean {
  const why = aiPause();
  if (why === "signed-out") toast.error("Sign in to use Kavrin AI");
  else if (why === "offline") toast.error(OFFLINE_TOAST);
  else if (why === "unreachable") toast.error(UNREACHABLE_TOAST);
  return why === null;
}

export interface TurnHandlers {
  setWorking: (text: string | null) => void;
  onQuota?: () => void;
}

const linesOf = (id: string) => (getChat(id)?.lines ?? []) as ChatLine[];
const setLines = (id: string, lines: ChatLine[]) => updateChat(id, { lines });

/** Runs one turn in the active chat (or a new one); never throws. */
export async function runPanelTurn(text: string, attachments: AiChatAttachment[], signal: AbortSignal, h: TurnHandlers): Promise<void> {
  let chatId = useAiChatsStore.getState().activeId;
  const active = getChat(chatId);
  if (!active || active.deletedAt !== null) chatId = createChat();
  const id = chatId!;
  setLines(id, [...linesOf(id), { role: "user", text: displayAttachedTurn(text, attachments) }]);
  h.setWorking("Thinking…");
  const onEvent = (e: AgentEvent) => {
    const lines = linesOf(id);
    if (e.type === "thinking") {
      if (e.thinkingStatus === "running") h.setWorking("Thinking…");
      else if (e.text) setLines(id, [...lines, { role: "thinking", text: e.text }]);
    } else if (e.type === "text") {
      setLines(id, [...lines, { role: "assistant", text: e.text }]);
    } else if (e.type === "usage") {
      void fetchAiQuota().then(() => h.onQuota?.(), noteCloudError);
    } else if (e.toolStatus === "running") {
      h.setWorking(e.preview?.title || e.label);
      setLines(id, [...lines, { role: "tool", text: e.label, tool: e.tool, toolStatus: "running", preview: e.preview }]);
    } else {
      const label = e.label || toolLabel(e.tool);
      const text = e.toolStatus === "error" ? `${label} failed` : e.toolStatus === "declined" ? `${label} (declined)` : label;
      const at = lines.map((l, i) => [l, i] as const).filter(([l]) => l.role === "tool" && l.tool === e.tool && l.toolStatus === "running").at(-1)?.[1];
      if (at !== undefined) {
        const next = [...lines];
        next[at] = { ...next[at]!, toolStatus: e.toolStatus, preview: e.preview ?? next[at]!.preview, text };
        setLines(id, next);
      }
      h.setWorking("Thinking…");
    }
  };
  try {
    const chat = getChat(id)!;
    const s = useSessionsStore.getState();
    const session = s.activeSessionId ? s.sessions[s.activeSessionId] : undefined;
    const messages = await runAgent(chat.messages, text, { sessionId: session?.id ?? null, profileId: session?.snapshot.profileId ?? null }, onEvent, { signal, attachments });
    updateChat(id, { messages });
    noteCloudSuccess();
  } catch (e) {
    if (!signal.aborted) {
      noteCloudError(e);
      const message = errorText(e);
      setLines(id, [...linesOf(id), { role: "error", text: message }]);
      toast.error("Kavrin AI failed", { description: message });
    }
  } finally {
    h.setWorking(null);
  }
}
