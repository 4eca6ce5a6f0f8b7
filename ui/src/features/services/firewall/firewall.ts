// The firewall tab's reads, the ports of the profile's saved forwards it offers to open, and the
// check that a rule is still under the number the user clicked before it is deleted.

import { useQuery } from "@tanstack/react-query";
import { useInventoryStore } from "@/stores/inventory";
import { useSessionsStore } from "@/stores/sessions";
import { ufw } from "@/lib/ipc";
import { queryClient } from "@/lib/queryClient";
import type { PortForwardSpec } from "@/features/inventory/types";
import type { UfwRule, UfwStatus } from "@/types/ipc";
import { ensureSudoPasswordForSession } from "../sudoPassword";
import { ufwStatusKey } from "../queryKeys";

export function useUfwStatus(sessionId: string) {
  return useQuery({
    queryKey: ufwStatusKey(sessionId),
    queryFn: async () => ufw.status(sessionId, await ensureSudoPasswordForSession(sessionId)),
    retry: false,
  });
}

/**
 * The ports a server's firewall should open for the profile's saved forwards: only remote forwards
 * listen on the server; local and dynamic ones listen on this computer, so their ports are not the
 * server's business. Unique, ascending, above 0.
 */
export function forwardPorts(forwards: readonly PortForwardSpec[] | undefined): number[] {
  const ports = new Set<number>();
  for (const f of forwards ?? []) if (f.kind === "remote" && f.bindPort > 0) ports.add(f.bindPort);
  return [...ports].sort((a, b) => a - b);
}

/** The saved forwards of the session's profile. */
export function useSessionForwards(sessionId: string): PortForwardSpec[] | undefined {
  const profileId = useSessionsStore((s) => s.sessions[sessionId]?.snapshot.profileId ?? null);
  return useInventoryStore((s) => {
    if (profileId === null) return undefined;
    const profile = s.servers[profileId] as { options?: { port_forwards?: PortForwardSpec[] } } | undefined;
    return profile?.options?.port_forwards;
  });
}

const sameRule = (a: UfwRule, b: UfwRule) =>
  a.number === b.number && a.ipv6 === b.ipv6 && a.to === b.to && a.action === b.action && a.from === b.from;

/**
 * Deletes a rule by its number only when the server's list, read again, still holds that very rule
 * under it: ufw renumbers after every change, so the number of an older list may name another rule.
 * Answers whether it deleted; otherwise the fresh list is put into the cache, for the tab to show.
 */
export async function deleteRuleChecked(sessionId: string, rule: UfwRule, sudo: string | null): Promise<boolean> {
  const fresh: UfwStatus = await ufw.status(sessionId, sudo);
  if (!fresh.rules.some((r) => sameRule(r, rule))) {
    queryClient.setQueryData(ufwStatusKey(sessionId), fresh);
    return false;
  }
  await ufw.deleteRule(sessionId, rule.number, sudo);
  return true;
}

export { ufw };
