// The agent's hold on a session for one user turn: updated in place by the context sync and by the
// connect tool.

import { useSessionsStore } from "@/stores/sessions";
import type { AiChatAttachment } from "./types";

export interface AgentContext {
  sessionId: string | null;
  profileId: string | null;
  /** The paths the user handed over this turn (attached or picked). */
  attachments?: AiChatAttachment[];
}

/** Keeps the context on a session that still exists, else binds it to the active one. */
export function syncAgentContext(context: AgentContext): AgentContext {
  const s = useSessionsStore.getState();
  const held = context.sessionId ? s.sessions[context.sessionId] : undefined;
  if (held) {
    if (held.snapshot.profileId) context.profileId = held.snapshot.profileId;
  } else if (s.activeSessionId && s.sessions[s.activeSessionId]) {
    context.sessionId = s.activeSessionId;
    context.profileId = s.sessions[s.activeSessionId].snapshot.profileId;
  }
  return context;
}
