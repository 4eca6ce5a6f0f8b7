// The Processes tab's list in the query cache: the 100 busiest by CPU, polled every 5 s while shown.

import { useQuery } from "@tanstack/react-query";
import { processes } from "@/lib/ipc";
import { queryClient } from "@/lib/queryClient";

export const PROCESSES_POLL_MS = 5000;
export const PROCESSES_LIMIT = 100;
export const processesTabKey = (sessionId: string) => ["processes", sessionId] as const;

export function useProcessList(sessionId: string) {
  return useQuery({
    queryKey: processesTabKey(sessionId),
    queryFn: () => processes.list(sessionId, PROCESSES_LIMIT, null),
    refetchInterval: PROCESSES_POLL_MS,
    retry: false,
  });
}

export const refetchProcesses = (sessionId: string) => void queryClient.invalidateQueries({ queryKey: processesTabKey(sessionId), exact: true });

export { processes };
