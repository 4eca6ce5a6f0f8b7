// The one gate in front of every change the assistant makes: destructive actions and the actions that
// reach outside what the user handed over always ask; others ask once, or not again this session.

import { askConfirmAnswer } from "@/stores/prompts";
import { allowForSession, sessionAllows, type AllowKind } from "./allow";

export const ALWAYS_NOTE = "Always this session skips further prompts of this kind until you disconnect. Destructive actions still ask.";
export const DECLINED = "User declined.";
export const CANCELLED = "User cancelled.";

export interface ConfirmAsk {
  title: string;
  description?: string;
  destructive?: boolean;
  /** Asks every time, without the "Always this session" choice (what no allowance may cover). */
  everyTime?: boolean;
}

export async function confirmAgentAction(sessionId: string | null, kind: AllowKind, ask: ConfirmAsk): Promise<boolean> {
  if (ask.destructive) {
    return (await askConfirmAnswer({ title: ask.title, description: ask.description, destructive: true })) !== false;
  }
  if (ask.everyTime || !sessionId) {
    return (await askConfirmAnswer({ title: ask.title, description: ask.description, confirmLabel: "Allow" })) !== false;
  }
  if (sessionAllows(sessionId, kind)) return true;
  const answer = await askConfirmAnswer({
    title: ask.title,
    description: ask.description ? `${ask.description}\n\n${ALWAYS_NOTE}` : ALWAYS_NOTE,
    confirmLabel: "Allow",
    alwaysLabel: "Always this session",
  });
  if (answer === "always") allowForSession(sessionId, kind);
  return answer !== false;
}
