// The frame's keyboard shortcuts: a key resolves to an action, which runs against the active session.

import { useCallback, useEffect } from "react";
import { toast } from "sonner";
import { errorMessage } from "@/lib/ipc";
import { isLocalSession, useSessionsStore } from "@/stores/sessions";
import { closeTerminal, openTerminal } from "@/features/terminal/actions";
import { useAiAssistStore } from "@/features/assistant/assist";
import { resolveGlobalKey, type GlobalAction } from "./keys";
import { selectSessionView } from "./sessionView";
import type { AppDialogs } from "./useAppDialogs";

type Toggles = Pick<AppDialogs, "setShortcutsOpen" | "setPaletteOpen" | "setSettingsOpen">;

/** Listens for the shortcuts and returns the runner, which the palette uses too. */
export function useGlobalShortcuts({ setShortcutsOpen, setPaletteOpen, setSettingsOpen }: Toggles): (action: GlobalAction) => void {
  const run = useCallback(
    (action: GlobalAction) => {
      const sessions = useSessionsStore.getState();
      const id = sessions.activeSessionId;
      switch (action.type) {
        case "toggleShortcuts":
          setShortcutsOpen((v) => !v);
          break;
        case "togglePalette":
          setPaletteOpen((v) => !v);
          break;
        case "toggleAgent":
          useAiAssistStore.getState().toggleAgent();
          break;
        case "openSettings":
          setSettingsOpen(true);
          break;
        case "selectView":
          if (id) selectSessionView(id, action.view);
          break;
        case "newTerminal":
          if (id) {
            sessions.setView(id, "terminal");
            void openTerminal(id).catch((err) => toast.error("Could not open a shell", { description: errorMessage(err) }));
          }
          break;
        case "closeTerminal": {
          const entry = id ? sessions.sessions[id] : undefined;
          if (entry?.activeTerminalId) {
            void closeTerminal(entry.id, entry.activeTerminalId).catch((err) =>
              toast.error("Could not close the terminal", { description: errorMessage(err) }),
            );
          }
          break;
        }
      }
    },
    [setShortcutsOpen, setPaletteOpen, setSettingsOpen],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const sessions = useSessionsStore.getState();
      const entry = sessions.activeSessionId ? sessions.sessions[sessions.activeSessionId] : undefined;
      const action = resolveGlobalKey(e, {
        sessionActive: !!entry,
        hasActiveTerminal: !!entry?.activeTerminalId,
        localSession: !!entry && isLocalSession(entry),
      });
      if (!action) return;
      e.preventDefault();
      run(action);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [run]);

  return run;
}
