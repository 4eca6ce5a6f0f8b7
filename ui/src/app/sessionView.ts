import { isLocalSession, useSessionsStore, type SessionView } from "@/stores/sessions";

/** Sets a session's view; local sessions have only the terminal. */
export function selectSessionView(sessionId: string, view: SessionView): void {
  const store = useSessionsStore.getState();
  const entry = store.sessions[sessionId];
  if (!entry) return;
  if (isLocalSession(entry) && view !== "terminal") return;
  store.setView(sessionId, view);
}
