// The cloud's start-up: the session wiring (vault hooks, expiry), reachability and the auto-sync.

import "./session";
import { startAutoSync } from "./autoSync";
import { syncNow } from "./engine";
import { setCloudResync, startCloudReachability } from "./reachability";
import { authLoaded } from "@/features/account/persisted";
import { whenHydrated } from "@/stores/persist";
import { useInventoryStore } from "@/stores/inventory";

export function startCloud(): void {
  // Nothing runs before the stored sign-in and inventory are read: a run on defaults would push nothing
  // and could claim an empty copy.
  void Promise.all([authLoaded, whenHydrated(useInventoryStore)]).then(() => {
    setCloudResync(syncNow);
    startCloudReachability();
    startAutoSync();
  });
}
