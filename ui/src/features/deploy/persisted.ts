// The local folder each deploy target uses on this device (kavrin.deployLocalPaths). A target's own
// `localPath` belongs to the device that created it; every other device records its copy here.

import { create } from "zustand";
import { persistStore } from "@/stores/persist";

interface DeployLocalPathsState {
  byTarget: Record<string, string>;
  pathFor: (targetId: string) => string | undefined;
  setPath: (targetId: string, path: string) => void;
}

export const useDeployLocalPathsStore = create<DeployLocalPathsState>()((set, get) => ({
  byTarget: {},
  pathFor: (targetId) => get().byTarget[targetId],
  setPath: (targetId, path) => set((s) => ({ byTarget: { ...s.byTarget, [targetId]: path } })),
}));
persistStore(useDeployLocalPathsStore, {
  name: "kavrin.deployLocalPaths",
  version: 0,
  partialize: (s) => ({ byTarget: s.byTarget }),
});
