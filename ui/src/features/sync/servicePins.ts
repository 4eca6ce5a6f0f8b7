// The Services view's grid pins ride along with the inventory's sync: after every pull the profiles' synced lists
// are adopted and pins kept only here are published; once both stores are read back at start the
// local pins are published; and when the vault opens (revealing sealed profiles' options) the
// synced lists are adopted again.

import { useInventoryStore } from "@/features/inventory/store";
import { joinSync } from "./participants";
import { onVaultOpened } from "@/features/vault/store";
import { whenHydrated } from "@/stores/persist";
import { useServicePinsStore } from "@/features/services/persisted";
import { adoptCloudServicePins, publishLocalServicePins } from "@/features/services/pins";

let hooked = false;

export function startServicePinsSync(): void {
  if (hooked) return;
  hooked = true;
  joinSync({
    afterPull: (servers) => {
      adoptCloudServicePins(servers);
      publishLocalServicePins();
    },
  });
  // Hooks run in the order they were added: the sealed fields are opened before this one reads them.
  onVaultOpened(() => queueMicrotask(() => adoptCloudServicePins(useInventoryStore.getState().servers)));
  void whenHydrated(useInventoryStore)
    .then(() => whenHydrated(useServicePinsStore))
    .then(publishLocalServicePins, () => {});
}
