// The nginx tab's reads and writes: the site list in the query cache, and a refresh that also marks
// the certificate list stale (a site's change may change what its certificate covers).

import { useQuery } from "@tanstack/react-query";
import { certbot, nginx } from "@/lib/ipc";
import { queryClient } from "@/lib/queryClient";
import type { NginxSite } from "@/types/ipc";
import { certificatesKey, nginxSitesKey } from "../queryKeys";

export function useNginxSites(sessionId: string) {
  return useQuery({
    queryKey: nginxSitesKey(sessionId),
    queryFn: async () => {
      const sites = await nginx.sites(sessionId);
      // The window bench times the list from here to its rows drawn.
      performance.mark?.(`kavrin:nginx-sites:${sessionId}`);
      return sites;
    },
    retry: false,
  });
}

export function refreshSites(sessionId: string): void {
  void queryClient.invalidateQueries({ queryKey: nginxSitesKey(sessionId) });
  markCertificatesStale(sessionId);
}

export function markCertificatesStale(sessionId: string): void {
  void queryClient.invalidateQueries({ queryKey: certificatesKey(sessionId) });
}

/** The files removing a site deletes: its file in sites-available and, when enabled, its link. */
export function siteFiles(site: NginxSite): string[] {
  return site.enabledPath ? [site.availablePath, site.enabledPath] : [site.availablePath];
}

// The views call the core through this service.
export { certbot, nginx };
