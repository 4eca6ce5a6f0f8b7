// The persisted stores of the areas that build on the frame, with their keys,
// versions and migrations. Each holds its persisted fields here; the feature
// that owns it adds its operations beside them when it lands. Importing this
// module starts every load (the entry module does at page load).

import { create } from "zustand";
import { persistStore, type PersistStorage } from "./persist";

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const asList = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
const asMap = <T>(v: unknown): Record<string, T> => (isObj(v) ? (v as Record<string, T>) : {});

// ---- alerts ---------------------------------------------------------------

export type AlertMetric = "cpu" | "memory" | "disk";

export interface AlertRule {
  id: string;
  enabled: boolean;
  metric: AlertMetric;
  threshold: number;
  forSeconds: number;
  cooldownSeconds: number;
}

const builtIn = (metric: AlertMetric): AlertRule => ({
  id: `default-${metric}`,
  enabled: true,
  metric,
  threshold: 90,
  forSeconds: 300,
  cooldownSeconds: 600,
});

export const DEFAULT_ALERT_RULES: AlertRule[] = [builtIn("cpu"), builtIn("memory"), builtIn("disk")];

/** Keeps only rules that can be evaluated; a damaged entry is dropped, not guessed at. */
export function sanitizeRules(v: unknown): AlertRule[] {
  return asList<unknown>(v).filter(
    (r): r is AlertRule =>
      isObj(r) &&
      typeof r.id === "string" &&
      typeof r.enabled === "boolean" &&
      (r.metric === "cpu" || r.metric === "memory" || r.metric === "disk") &&
      typeof r.threshold === "number" &&
      typeof r.forSeconds === "number" &&
      typeof r.cooldownSeconds === "number",
  );
}

export function migrateAlerts(stored: unknown, version: number): { rules: AlertRule[] } {
  if (version > 2) throw new Error(`alerts of a newer version (${version})`);
  const rules = sanitizeRules(isObj(stored) ? stored.rules : undefined);
  if (version < 2 && !rules.some((r) => r.metric === "disk")) rules.push(builtIn("disk"));
  return { rules };
}

export function createAlertsStore(storage?: PersistStorage) {
  const store = create<{ rules: AlertRule[] }>()(() => ({ rules: DEFAULT_ALERT_RULES.map((r) => ({ ...r })) }));
  persistStore(store, {
    name: "kavrin.alerts",
    version: 2,
    partialize: (s) => ({ rules: s.rules }),
    migrate: migrateAlerts,
    merge: (stored, current) => ({ ...current, rules: "rules" in stored ? sanitizeRules(stored.rules) : current.rules }),
    storage,
  });
  return store;
}

// ---- vault and account ----------------------------------------------------

export interface VaultPersisted {
  parameters: Record<string, unknown> | null;
  authGeneration: number;
  unlockedAuthGeneration: number | null;
  pendingWipe: boolean;
}

export interface VaultState extends VaultPersisted {
  /** The vault key; held in memory only and never written anywhere. */
  key: Uint8Array | null;
}

export const useVaultStore = create<VaultState>()(() => ({
  parameters: null,
  authGeneration: 0,
  unlockedAuthGeneration: null,
  pendingWipe: false,
  key: null,
}));
persistStore<VaultState, VaultPersisted>(useVaultStore, {
  name: "kavrin.vault",
  version: 0,
  partialize: (s) => ({
    parameters: s.parameters,
    authGeneration: s.authGeneration,
    unlockedAuthGeneration: s.unlockedAuthGeneration,
    pendingWipe: s.pendingWipe,
  }),
});

export interface AuthPersisted {
  user: Record<string, unknown> | null;
  deviceId: string | null;
}

/** Sign-in tokens live in the system keychain, never in this store's file. */
export const useAuthStore = create<AuthPersisted & { tokens: null | { access: string; refresh: string } }>()(() => ({
  user: null,
  deviceId: null,
  tokens: null,
}));
persistStore<AuthPersisted & { tokens: unknown }, AuthPersisted>(useAuthStore, {
  name: "kavrin.auth",
  version: 0,
  partialize: (s) => ({ user: s.user, deviceId: s.deviceId }),
});

// ---- AI chats ----------------------------------------------------------------

export interface AiChatRecord {
  id: string;
  title: string;
  deletedAt: number | null;
  messages: unknown[];
  lines: unknown[];
  payloadCiphertext?: string;
  [field: string]: unknown;
}

interface AiChatsPersisted {
  chats: Record<string, AiChatRecord>;
  order: string[];
  dirty: string[];
}

export const hasContent = (c: AiChatRecord) => c.lines.length > 0 || c.messages.length > 0 || !!c.payloadCiphertext;

/** Chats as stored may miss lists or carry the wrong types; give every chat its lists. */
export function normaliseChats(v: unknown): Record<string, AiChatRecord> {
  const out: Record<string, AiChatRecord> = {};
  for (const [id, c] of Object.entries(asMap<unknown>(v))) {
    if (!isObj(c)) continue;
    out[id] = {
      ...c,
      id,
      title: typeof c.title === "string" && c.title ? c.title : "New chat",
      deletedAt: typeof c.deletedAt === "number" ? c.deletedAt : null,
      messages: asList(c.messages),
      lines: asList(c.lines),
    };
  }
  return out;
}

export function migrateAiChats(stored: unknown, version: number): AiChatsPersisted {
  if (version > 1) throw new Error(`AI chats of a newer version (${version})`);
  const s = isObj(stored) ? stored : {};
  const chats = normaliseChats(s.chats);
  return {
    chats,
    order: asList<string>(s.order).filter((id) => id in chats),
    dirty: Object.values(chats)
      .filter((c) => c.deletedAt === null && hasContent(c))
      .map((c) => c.id),
  };
}

export const useAiChatsStore = create<AiChatsPersisted & { activeId: string | null }>()(() => ({
  chats: {},
  order: [],
  dirty: [],
  activeId: null,
}));
persistStore<AiChatsPersisted & { activeId: string | null }, AiChatsPersisted>(useAiChatsStore, {
  name: "kavrin.ai.chats",
  version: 1,
  partialize: (s) => ({ chats: s.chats, order: s.order, dirty: s.dirty }),
  migrate: migrateAiChats,
  merge: (stored, current) => {
    const chats = normaliseChats(stored.chats);
    return {
      ...current,
      chats,
      order: asList<string>(stored.order).filter((id) => id in chats),
      dirty: asList<string>(stored.dirty),
      activeId: null,
    };
  },
});

// ---- files, deploy and service pins ------------------------------------------

export const useFilePlacesStore = create<{ bookmarks: unknown[]; recent: unknown[] }>()(() => ({ bookmarks: [], recent: [] }));
persistStore(useFilePlacesStore, {
  name: "kavrin.file-places",
  version: 0,
  partialize: (s) => ({ bookmarks: s.bookmarks, recent: s.recent }),
});

export const useDeployLocalPathsStore = create<{ byTarget: Record<string, string> }>()(() => ({ byTarget: {} }));
persistStore(useDeployLocalPathsStore, {
  name: "kavrin.deployLocalPaths",
  version: 0,
  partialize: (s) => ({ byTarget: s.byTarget }),
});

/** Version 2 added the GitHub tile: just before systemd, or last when systemd is not pinned. */
export function migrateServicePins(stored: unknown, version: number): { byProfile: Record<string, string[]> } {
  if (version > 2) throw new Error(`service pins of a newer version (${version})`);
  const byProfile: Record<string, string[]> = {};
  for (const [profile, list] of Object.entries(asMap<unknown>(isObj(stored) ? stored.byProfile : undefined))) {
    const pins = asList<unknown>(list).filter((x): x is string => typeof x === "string");
    if (version < 2 && !pins.includes("github")) {
      const at = pins.indexOf("systemd");
      if (at >= 0) pins.splice(at, 0, "github");
      else pins.push("github");
    }
    byProfile[profile] = pins;
  }
  return { byProfile };
}

export function createServicePinsStore(storage?: PersistStorage) {
  const store = create<{ byProfile: Record<string, string[]> }>()(() => ({ byProfile: {} }));
  persistStore(store, {
    name: "kavrin.servicePins",
    version: 2,
    partialize: (s) => ({ byProfile: s.byProfile }),
    migrate: migrateServicePins,
    storage,
  });
  return store;
}

export const useAlertsStore = createAlertsStore();
export const useServicePinsStore = createServicePinsStore();

export const useServiceListPinsStore = create<{ byProfile: Record<string, Record<string, string[]>> }>()(() => ({
  byProfile: {},
}));
persistStore(useServiceListPinsStore, {
  name: "kavrin.serviceListPins",
  version: 0,
  partialize: (s) => ({ byProfile: s.byProfile }),
});
