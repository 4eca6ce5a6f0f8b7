// The Docker tab's reads: the container list in the query cache (the event bridge marks it stale
// when a service run ends), and the tail a log dialog shows.

import { useQuery } from "@tanstack/react-query";
import { docker } from "@/lib/ipc";
import { queryClient } from "@/lib/queryClient";
import { ensureSudoPasswordForSession } from "../sudoPassword";

export const LOG_TAIL_LINES = 200;

export const dockerPsKey = (sessionId: string) => ["docker", "ps", sessionId] as const;

export function useContainers(sessionId: string) {
  return useQuery({
    queryKey: dockerPsKey(sessionId),
    queryFn: async () => docker.ps(sessionId, await ensureSudoPasswordForSession(sessionId)),
    staleTime: 5000,
    retry: false,
  });
}

export const refreshContainers = (sessionId: string) => void queryClient.invalidateQueries({ queryKey: dockerPsKey(sessionId) });

export async function containerLogs(sessionId: string, containerId: string): Promise<string> {
  return docker.logs(sessionId, containerId, LOG_TAIL_LINES, await ensureSudoPasswordForSession(sessionId));
}

/** A command's output as a toast's description: trimmed, "Done" when there is none. */
export const outputOrDone = (out: string): string => out.trim() || "Done";

export { docker };
