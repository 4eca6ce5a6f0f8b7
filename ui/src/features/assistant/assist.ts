// Opening the assistant from anywhere in the window: the agent panel (and a prompt handed to it) and
// the one-shot assist dialog.

import { create } from "zustand";
import { askPrompt } from "@/stores/prompts";
import type { AiChatAttachment } from "./types";

export type AssistMode = "explain" | "nginx";

interface AssistState {
  open: boolean;
  mode: AssistMode;
  context: string;
  onInsert?: (text: string) => void;
  /** Bumped on each opening, so the dialog starts fresh even for the same text. */
  token: number;
  agentOpen: boolean;
  show: (mode: AssistMode, context: string, onInsert?: (text: string) => void) => void;
  close: () => void;
  openAgent: () => void;
  closeAgent: () => void;
  toggleAgent: () => void;
}

export const useAiAssistStore = create<AssistState>()((set) => ({
  open: false,
  mode: "explain",
  context: "",
  onInsert: undefined,
  token: 0,
  agentOpen: false,
  show: (mode, context, onInsert) => set((s) => ({ open: true, mode, context, onInsert, token: s.token + 1 })),
  close: () => set({ open: false, onInsert: undefined }),
  openAgent: () => set({ agentOpen: true }),
  closeAgent: () => set({ agentOpen: false }),
  toggleAgent: () => set((s) => ({ agentOpen: !s.agentOpen })),
}));

export type AgentSender = (text: string, attachments?: AiChatAttachment[]) => void;

let sender: AgentSender | null = null;
// The one prompt waiting for the panel to mount (a newer one replaces it).
let queued: { text: string; attachments?: AiChatAttachment[] } | null = null;

export function bindAgentSender(next: AgentSender | null): void {
  sender = next;
  if (next && queued) {
    const q = queued;
    queued = null;
    next(q.text, q.attachments);
  }
}

export function sendToAgent(text: string, attachments?: AiChatAttachment[]): void {
  useAiAssistStore.getState().openAgent();
  if (sender) sender(text, attachments);
  else queued = { text, attachments };
}

export const EXPLAIN_TAIL_CHARS = 2000;

export function explainOnAgent(output: string): void {
  const tail = output.trim().slice(-EXPLAIN_TAIL_CHARS);
  sendToAgent(tail ? `Explain the connected terminal.\n\n\`\`\`\n${tail}\n\`\`\`` : "Explain the connected terminal.");
}

export function openAiAssist(o: { mode: AssistMode; context?: string; onInsert?: (text: string) => void }): void {
  useAiAssistStore.getState().show(o.mode, o.context ?? "", o.onInsert);
}

/** "Ask AI" of the file manager and the editor: the task asked for, then sent with the paths attached. */
export async function askAiAbout(paths: AiChatAttachment[]): Promise<void> {
  const names = paths.map((p) => p.path).join(", ");
  const task = await askPrompt({ title: "Ask Kavrin AI", description: names, label: "What should I do?", placeholder: "Explain it, fix it, review it…", confirmLabel: "Ask" });
  if (task?.trim()) sendToAgent(task.trim(), paths);
}
