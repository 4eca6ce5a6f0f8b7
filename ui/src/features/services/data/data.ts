// The data tab's reads and the values its panels work out: the Redis DB field's number, a backup's
// default destination and the Redis hit rate.

import { useQuery } from "@tanstack/react-query";
import { postgres, redis } from "@/lib/ipc";
import { queryClient } from "@/lib/queryClient";
import { ensureSudoPasswordForSession } from "../sudoPassword";
import { pgDatabasesKey, pgRolesKey, redisInfoKey } from "../queryKeys";

const sudoOf = ensureSudoPasswordForSession;

export function usePgDatabases(sessionId: string) {
  return useQuery({ queryKey: pgDatabasesKey(sessionId), queryFn: async () => postgres.databases(sessionId, await sudoOf(sessionId)), retry: false });
}

export function usePgRoles(sessionId: string) {
  return useQuery({ queryKey: pgRolesKey(sessionId), queryFn: async () => postgres.roles(sessionId, await sudoOf(sessionId)), retry: false });
}

export function refetchPg(sessionId: string): void {
  void queryClient.refetchQueries({ queryKey: pgDatabasesKey(sessionId) });
  void queryClient.refetchQueries({ queryKey: pgRolesKey(sessionId) });
}

export const REDIS_INFO_INTERVAL_MS = 10_000;

/** INFO, refreshed every 10 s while the panel that calls this is mounted (and so shown). */
export function useRedisInfo(sessionId: string) {
  return useQuery({
    queryKey: redisInfoKey(sessionId),
    queryFn: async () => redis.info(sessionId, await sudoOf(sessionId)),
    retry: false,
    refetchInterval: REDIS_INFO_INTERVAL_MS,
  });
}

/** The DB field as a base-10 number: leading blanks skipped, read up to the first non-digit, else 0. */
export function dbNumber(field: string): number {
  const n = Number.parseInt(field, 10);
  return Number.isNaN(n) ? 0 : n;
}

const pad = (n: number) => String(n).padStart(2, "0");

/** Where a backup goes: the field trimmed, or /tmp/{name}-{YYYY-MM-DD in UTC}.dump. */
export function backupDestination(field: string, database: string, now: Date = new Date()): string {
  const given = field.trim();
  if (given !== "") return given;
  const day = `${now.getUTCFullYear()}-${pad(now.getUTCMonth() + 1)}-${pad(now.getUTCDate())}`;
  return `/tmp/${database}-${day}.dump`;
}

export function hitRate(hits: number, misses: number): string {
  const total = hits + misses;
  return `${(total === 0 ? 0 : (hits / total) * 100).toFixed(1)}%`;
}

export { postgres, redis };
