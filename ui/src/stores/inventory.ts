// The local inventory's persisted shape; its edits live in
// features/inventory/store.

import { create } from "zustand";
import { redactServer } from "@/lib/crypto/serverMetadata";
import { persistStore } from "./persist";
import { useSettingsStore } from "./settings";

export const INVENTORY_RESOURCES = ["servers", "folders", "snippets", "deployTargets", "gitCheckouts", "knownHosts"] as const;
export type InventoryResource = (typeof INVENTORY_RESOURCES)[number];

export interface SyncedRecord {
  id: string;
  createdAt?: string;
  updatedAt?: string;
  revision?: number;
  deletedAt: string | null;
  [field: string]: unknown;
}

/** A record the service and this device both changed, waiting for the user's choice. */
export interface SyncConflictEntry {
  resource: InventoryResource;
  id: string;
  label: string;
  local: SyncedRecord | null;
  remote: SyncedRecord | null;
}

export interface InventoryData {
  servers: Record<string, SyncedRecord>;
  folders: Record<string, SyncedRecord>;
  snippets: Record<string, SyncedRecord>;
  deployTargets: Record<string, SyncedRecord>;
  gitCheckouts: Record<string, SyncedRecord>;
  knownHosts: Record<string, SyncedRecord>;
  ownerId: string | null;
  dirty: Record<InventoryResource, string[]>;
  lastSyncAt: string | null;
  /** Where the next pull starts: the service's own time of the last pull, never this computer's clock. */
  syncCursor: string | null;
  syncing: boolean;
  lastSyncError: string | null;
  conflicts: SyncConflictEntry[];
}

const emptyDirty = (): Record<InventoryResource, string[]> => ({
  servers: [],
  folders: [],
  snippets: [],
  deployTargets: [],
  gitCheckouts: [],
  knownHosts: [],
});

export { emptyDirty };

export const DEFAULT_INVENTORY: InventoryData = {
  servers: {},
  folders: {},
  snippets: {},
  deployTargets: {},
  gitCheckouts: {},
  knownHosts: {},
  ownerId: null,
  dirty: emptyDirty(),
  lastSyncAt: null,
  syncCursor: null,
  syncing: false,
  lastSyncError: null,
  conflicts: [],
};

const asMap = (v: unknown): Record<string, SyncedRecord> =>
  typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, SyncedRecord>) : {};

export const useInventoryStore = create<InventoryData>()(() => ({ ...DEFAULT_INVENTORY, dirty: emptyDirty() }));

type InventoryFile = Omit<InventoryData, "syncing" | "lastSyncError" | "conflicts"> & { conflicts?: unknown };

// The redacted copy of the last servers map saved in paranoid mode: the same map gives the same copy,
// so a change of other fields finds the saved servers unchanged.
let redacted: { from: Record<string, SyncedRecord>; to: Record<string, SyncedRecord> } | null = null;
function redactedServers(servers: Record<string, SyncedRecord>): Record<string, SyncedRecord> {
  if (redacted?.from !== servers) redacted = { from: servers, to: Object.fromEntries(Object.entries(servers).map(([id, r]) => [id, redactServer(r)])) };
  return redacted.to;
}

persistStore<InventoryData, InventoryFile>(
  useInventoryStore,
  {
    name: "kavrin.inventory",
    version: 0,
    deferWrite: true,
    // A sync changes the inventory in several steps; one write a second keeps it to one or two.
    writeGapMs: 1000,
    partialize: (s) => ({
      // In paranoid mode the file holds placeholders for sealed servers, never their plain fields.
      servers: useSettingsStore.getState().paranoidMode ? redactedServers(s.servers) : s.servers,
      folders: s.folders,
      snippets: s.snippets,
      deployTargets: s.deployTargets,
      gitCheckouts: s.gitCheckouts,
      knownHosts: s.knownHosts,
      ownerId: s.ownerId,
      dirty: s.dirty,
      lastSyncAt: s.lastSyncAt,
      syncCursor: s.syncCursor,
    }),
    merge: (stored, current) => {
      const dirtyIn = (stored.dirty ?? {}) as Partial<Record<InventoryResource, unknown>>;
      const dirty = emptyDirty();
      for (const r of INVENTORY_RESOURCES) if (Array.isArray(dirtyIn[r])) dirty[r] = dirtyIn[r] as string[];
      return {
        ...current,
        servers: asMap(stored.servers),
        folders: asMap(stored.folders),
        snippets: asMap(stored.snippets),
        deployTargets: asMap(stored.deployTargets),
        gitCheckouts: asMap(stored.gitCheckouts),
        knownHosts: asMap(stored.knownHosts),
        ownerId: typeof stored.ownerId === "string" ? stored.ownerId : null,
        dirty,
        lastSyncAt: typeof stored.lastSyncAt === "string" ? stored.lastSyncAt : null,
        syncCursor: typeof stored.syncCursor === "string" ? stored.syncCursor : null,
        // Written by earlier versions; settled entry by entry from the banner.
        conflicts: Array.isArray(stored.conflicts) ? (stored.conflicts as SyncConflictEntry[]) : current.conflicts,
      };
    },
  },
  useInventoryStore,
);
