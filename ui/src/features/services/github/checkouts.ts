// Git checkouts as the inventory keeps them (synced like every record), the GitHub tab's queries,
// and the rules its card and clone dialog share.

import { useQuery } from "@tanstack/react-query";
import { isLive, newRecord, nowIso, putRecords, useInventoryStore } from "@/features/inventory/store";
import { unitsNeedSudo, unitsToRestart, type SystemdBinding } from "@/features/deploy/model";
import { git } from "@/lib/ipc";
import type { InventoryData, SyncedRecord } from "@/stores/inventory";
import type { GitUnitBinding } from "@/types/ipc";
import { ensureSudoPasswordForSession } from "../sudoPassword";

/** The host whose deploy-key pages we open; the core's URL reader names the same one. */
export const GITHUB_HOST = "github.com";

export interface GitCheckout extends SyncedRecord {
  server: string;
  name: string;
  repoUrl: string;
  remotePath: string;
  branch: string;
  privateRepo: boolean;
  keyAlias: string;
  systemdUnits: SystemdBinding[];
  lastPulledAt: string | null;
  sortOrder: number;
}

export function gitCheckoutDefaults(): Omit<GitCheckout, keyof SyncedRecord> {
  return { server: "", name: "Repository", repoUrl: "", remotePath: "", branch: "main", privateRepo: false, keyAlias: "", systemdUnits: [], lastPulledAt: null, sortOrder: 0 };
}

const put = (record: GitCheckout): void => putRecords("gitCheckouts", [record], true);
const getCheckout = (id: string): GitCheckout | undefined => useInventoryStore.getState().gitCheckouts[id] as GitCheckout | undefined;

export function saveGitCheckout(changes: Partial<GitCheckout>): GitCheckout {
  const now = nowIso();
  const existing = changes.id ? getCheckout(changes.id) : undefined;
  const base: GitCheckout = existing ?? ({ ...newRecord(now), ...gitCheckoutDefaults() } as GitCheckout);
  const merged: GitCheckout = { ...base, ...changes, id: existing?.id ?? changes.id ?? base.id, updatedAt: now };
  put(merged);
  return merged;
}

/** A tombstone that syncs; `updatedAt` stays. Nothing on the server is touched. */
export function deleteGitCheckout(id: string): void {
  const c = getCheckout(id);
  if (c) put({ ...c, deletedAt: nowIso() });
}

/** Other devices show when the copy was last pulled, so this syncs. */
export function recordPull(id: string): void {
  const c = getCheckout(id);
  if (c) put({ ...c, lastPulledAt: nowIso() });
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");

export function gitCheckoutsFor(serverId: string | null | undefined, state: InventoryData = useInventoryStore.getState()): GitCheckout[] {
  if (!serverId) return [];
  return (Object.values(state.gitCheckouts) as GitCheckout[])
    .filter((c) => isLive(c) && c.server === serverId)
    .sort((a, b) => (a.sortOrder ?? 0) - (b.sortOrder ?? 0) || text(a.name).localeCompare(text(b.name)));
}

// ---- queries -------------------------------------------------------------------------

export const gitProbeKey = (sessionId: string) => ["git-probe", sessionId] as const;
export const gitInspectKey = (sessionId: string, path: string) => ["git-inspect", sessionId, path] as const;

export const useGitProbe = (sessionId: string) => useQuery({ queryKey: gitProbeKey(sessionId), queryFn: () => git.probe(sessionId), retry: false });
export const useGitInspect = (sessionId: string, path: string) =>
  useQuery({ queryKey: gitInspectKey(sessionId, path), queryFn: () => git.inspect(sessionId, path), retry: false });

// ---- rules ---------------------------------------------------------------------------

/**
 * The deploy-key page to open: only an address the core's URL reader answered, and only an https one
 * on the GitHub host. An address is never built from the stored URL, which anyone who can edit the
 * record (or a synced device) could point elsewhere.
 */
export function githubDeployKeyUrl(deployKeyUrl: string | null | undefined): string | null {
  if (!deployKeyUrl) return null;
  try {
    const u = new URL(deployKeyUrl);
    return u.protocol === "https:" && u.hostname === GITHUB_HOST && u.port === "" && u.username === "" && u.password === "" ? deployKeyUrl : null;
  } catch {
    return null;
  }
}

/** The units a card restarts, and whether that needs the sudo password (a system-scope one). */
export function restartPlan(bindings: readonly SystemdBinding[]): { units: GitUnitBinding[]; needsSudo: boolean } {
  const chosen = unitsToRestart(bindings);
  return {
    units: chosen.map((b) => ({ unit: b.unit, scope: b.scope })),
    needsSudo: unitsNeedSudo(chosen.map((b) => ({ ...b, restart: true }))),
  };
}

export async function restartSudo(sessionId: string, needsSudo: boolean): Promise<string | null> {
  return needsSudo ? ensureSudoPasswordForSession(sessionId) : null;
}

/** A destination as sent: trimmed, without trailing slashes ("/" stays). */
export const cleanDestination = (value: string): string => {
  const t = value.trim();
  return t.replace(/\/+$/, "") || (t.startsWith("/") ? "/" : "");
};

/** A picked folder as the destination: with "/{repo}" appended when a repository is known and the folder does not end in it. */
export function pickedDestination(folder: string, repo: string | null | undefined): string {
  const base = folder.replace(/\/+$/, "") || "/";
  if (!repo || base === `/${repo}` || base.endsWith(`/${repo}`)) return base;
  return base === "/" ? `/${repo}` : `${base}/${repo}`;
}

export const shortCommit = (commit: string): string => commit.slice(0, 7);

export { git };
