// Other parts of the interface that ride along with the inventory's sync (AI chats, shared workspaces,
// service pins): they add their records to the same pull and push, and hear of an erase and a sign-out.

export interface SyncParticipant {
  /** Records to push under a wire key of the sync envelope (for example "ai_chats"). */
  wireKey?: string;
  collectDirty?: () => unknown[];
  /** The push's answer, before the inventory takes its own part. */
  applyPush?: (response: unknown) => void;
  /** The pull's records under `wireKey`. */
  adoptPulled?: (records: unknown[]) => void;
  /** After a pull: the servers as they now stand (service pins travel in their options). */
  afterPull?: (servers: unknown[]) => void | Promise<void>;
  /** Local data erased (sign-out with erase, another account signed in). */
  erase?: () => void | Promise<void>;
  signOut?: () => void | Promise<void>;
}

const participants = new Set<SyncParticipant>();

/** Joins the sync; answers the function that leaves it. */
export function joinSync(p: SyncParticipant): () => void {
  participants.add(p);
  return () => participants.delete(p);
}

export const syncParticipants = (): SyncParticipant[] => [...participants];

/** Whether any participant holds records waiting for a push. */
export const participantsDirty = (): boolean => syncParticipants().some((p) => (p.collectDirty?.() ?? []).length > 0);
