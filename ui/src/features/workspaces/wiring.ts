// Where shared workspaces meet the rest of the interface: the vault's open and close, the inventory's
// saves, the sudo-password lookup, the sync's erase and sign-out, and the shell's polling.

import { useAuthStore } from "@/features/account/persisted";
import { onVaultClosed, onVaultOpened } from "@/features/vault/store";
import { useVaultStore } from "@/features/vault/persisted";
import { setSharedFolderDeleted, setSharedServerSync } from "@/features/inventory/store";
import { provideSharedServerSecrets } from "@/features/services/sudoPassword";
import { joinSync } from "@/features/sync/participants";
import {
  clearIdentityCache,
  clearLists,
  decryptSharedSecret,
  refresh,
  refreshPending,
  reset,
  scheduleSharedServerSync,
  sharedServers,
  unshareDeletedFolder,
  warmIdentityCache,
} from "./store";

export const PENDING_POLL_MS = 30_000;
export const REFRESH_POLL_MS = 60_000;

let hooked = false;

/** The hooks alone (tests use them without the polling). */
export function hookWorkspaces(): void {
  if (hooked) return;
  hooked = true;
  onVaultOpened(warmIdentityCache);
  onVaultClosed(clearIdentityCache);
  setSharedServerSync(scheduleSharedServerSync);
  setSharedFolderDeleted(unshareDeletedFolder);
  provideSharedServerSecrets({ sharedServers, decryptSharedSecret });
  joinSync({ erase: reset, signOut: clearLists });
}

/** The hooks, and while signed in the invites every 30 s and, with the vault open, a refresh every 60 s. */
export function startWorkspaces(): () => void {
  hookWorkspaces();
  let pendingTimer: ReturnType<typeof setInterval> | null = null;
  let refreshTimer: ReturnType<typeof setInterval> | null = null;
  const stop = (t: ReturnType<typeof setInterval> | null) => {
    if (t) clearInterval(t);
    return null;
  };
  const apply = () => {
    const signedIn = !!useAuthStore.getState().tokens;
    const open = signedIn && !!useVaultStore.getState().key;
    if (signedIn && !pendingTimer) {
      void refreshPending();
      pendingTimer = setInterval(() => void refreshPending(), PENDING_POLL_MS);
    } else if (!signedIn && pendingTimer) {
      pendingTimer = stop(pendingTimer);
      clearLists();
    }
    if (open && !refreshTimer) {
      void refresh();
      refreshTimer = setInterval(() => void refresh(), REFRESH_POLL_MS);
    } else if (!open && refreshTimer) {
      refreshTimer = stop(refreshTimer);
    }
  };
  apply();
  const offAuth = useAuthStore.subscribe((s, p) => s.tokens !== p.tokens && apply());
  const offVault = useVaultStore.subscribe((s, p) => s.key !== p.key && apply());
  return () => {
    offAuth();
    offVault();
    pendingTimer = stop(pendingTimer);
    refreshTimer = stop(refreshTimer);
  };
}
