// The file manager's bookmarks and recent places (kavrin.file-places).

import { create } from "zustand";
import { persistStore } from "@/stores/persist";

export const useFilePlacesStore = create<{ bookmarks: unknown[]; recent: unknown[] }>()(() => ({ bookmarks: [], recent: [] }));
persistStore(useFilePlacesStore, {
  name: "kavrin.file-places",
  version: 0,
  partialize: (s) => ({ bookmarks: s.bookmarks, recent: s.recent }),
});
