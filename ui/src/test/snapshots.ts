// A session snapshot as the core answers it, for tests that put sessions in the store.

import type { SessionSnapshot } from "@/types/ipc";

export const sessionSnapshot = (id: string, profileId: string | null = "p", over: Partial<SessionSnapshot> = {}): SessionSnapshot => ({
  id,
  profileId,
  host: "web.lan",
  port: 22,
  username: "root",
  banner: null,
  connectedAt: "2026-01-01T00:00:00+00:00",
  jumpCount: 0,
  environment: { hostname: "w", os: "Ubuntu", kernel: "6", homeDir: "/root", shell: "/bin/bash", cpuCores: 1 },
  ...over,
});
