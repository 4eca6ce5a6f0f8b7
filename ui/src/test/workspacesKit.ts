// Accounts of the cloud double taking turns on this one interface, for the workspaces' tests: each
// turn puts that account's tokens, vault key, inventory and workspaces state in place.
import { api, ApiClient } from "@/lib/api";
import { randomBytes } from "@/lib/crypto/vault";
import { DEFAULT_INVENTORY, emptyDirty, useInventoryStore, type InventoryData } from "@/stores/inventory";
import { useAuthStore } from "@/features/account/persisted";
import { useVaultStore } from "@/features/vault/persisted";
import type { CloudDouble } from "./cloudDouble";
import { clearIdentityCache, ensureIdentity, refreshPending, syncIdle, useWorkspacesStore, type WorkspacesState } from "@/features/workspaces/store";

export interface Account {
  email: string;
  id: string;
  tokens: { access: string; refresh: string };
  vaultKey: Uint8Array;
  inventory: InventoryData;
  workspaces: WorkspacesState;
}

let n = 0;
let current: Account | null = null;

export function forgetTurns(): void {
  current = null;
}

export async function account(double: CloudDouble, name: string): Promise<Account> {
  const email = `${name}${++n}@team.example`;
  const client = new ApiClient();
  client.transport = double.transport;
  const pair = await client.request<{ access: string; refresh: string; user: { id: string } }>("/api/v1/auth/register", {
    method: "POST",
    auth: false,
    body: { email, password: "long enough pw", displayName: name },
  });
  return {
    email,
    id: pair.user.id,
    tokens: { access: pair.access, refresh: pair.refresh },
    vaultKey: randomBytes(32),
    inventory: { ...useInventoryStore.getState(), ...DEFAULT_INVENTORY, dirty: emptyDirty(), ownerId: pair.user.id },
    workspaces: { ...useWorkspacesStore.getState(), workspaces: [], inventories: {}, pendingInvites: [], keyChanges: [] },
  };
}

/** Hands the interface to another account; what the previous one held stays with it. */
export async function as(a: Account): Promise<void> {
  // A sync still running belongs to the account whose turn it is: let it end first, or its flag is
  // kept with that account's copy, and a later share of that account waits on a sync that never ends.
  await syncIdle();
  if (current) {
    current.inventory = useInventoryStore.getState();
    current.workspaces = useWorkspacesStore.getState();
  }
  current = a;
  clearIdentityCache();
  api.setTokens(a.tokens);
  useAuthStore.setState({ tokens: a.tokens, user: { id: a.id, email: a.email }, deviceId: null, loaded: true });
  useVaultStore.setState({ key: a.vaultKey });
  useInventoryStore.setState(a.inventory);
  useWorkspacesStore.setState(a.workspaces);
  await ensureIdentity();
}

export async function pendingToken(): Promise<string> {
  await refreshPending();
  return useWorkspacesStore.getState().pendingInvites[0]!.token;
}
