// The certificates tab's reads and the texts it builds from them.

import { useQuery } from "@tanstack/react-query";
import { certbot } from "@/lib/ipc";
import type { CertificateInfo } from "@/types/ipc";
import type { Tone } from "@/components/ui/tone";
import { ensureSudoPasswordForSession } from "../sudoPassword";
import { certificatesKey } from "../queryKeys";

export function useCertificates(sessionId: string) {
  return useQuery({
    queryKey: certificatesKey(sessionId),
    queryFn: async () => certbot.certificates(sessionId, await ensureSudoPasswordForSession(sessionId)),
    retry: false,
  });
}

export function certificateState(c: CertificateInfo): { label: string; tone: Tone } {
  if (c.expired) return { label: "expired", tone: "danger" };
  if (c.expiringSoon) return { label: "expires soon", tone: "danger" };
  return { label: "valid", tone: "success" };
}

export function expiryLine(c: CertificateInfo): string {
  if (!c.expiry) return "expiry unknown";
  return c.daysRemaining === null ? c.expiry : `${c.expiry} · ${c.daysRemaining} days`;
}

/** The toast's description of a renew: what certbot said, or "Done" when it said nothing. */
export const renewDescription = (out: string) => out.trim() || "Done";

export { certbot };
