// The connection handling's share of the event bridge: keyboard-interactive
// rounds wait here for the dialog, and dropped sessions are marked offline.

import { create } from "zustand";
import type { InteractiveEvent } from "@/types/ipc";
import { useSessionsStore } from "@/stores/sessions";

interface ConnectionState {
  interactive: InteractiveEvent[];
  pushInteractive: (e: InteractiveEvent) => void;
  shiftInteractive: () => InteractiveEvent | undefined;
}

export const useConnectionStore = create<ConnectionState>()((set, get) => ({
  interactive: [],
  pushInteractive: (e) => set((s) => ({ interactive: [...s.interactive, e] })),
  shiftInteractive: () => {
    const [head, ...rest] = get().interactive;
    set({ interactive: rest });
    return head;
  },
}));

export function handleSessionDisconnected(sessionId: string, _profileId: string | null): void {
  // Reconnecting with backoff arrives with the connection flow; until then the
  // tab stays and shows that the server is gone.
  useSessionsStore.getState().setStatus(sessionId, "offline");
}
