// The local folder each deploy target was last deployed from (kavrin.deployLocalPaths).

import { create } from "zustand";
import { persistStore } from "@/stores/persist";

export const useDeployLocalPathsStore = create<{ byTarget: Record<string, string> }>()(() => ({ byTarget: {} }));
persistStore(useDeployLocalPathsStore, {
  name: "kavrin.deployLocalPaths",
  version: 0,
  partialize: (s) => ({ byTarget: s.byTarget }),
});
