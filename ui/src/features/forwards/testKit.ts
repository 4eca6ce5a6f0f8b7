// Records for the forwards tests.
import type { ForwardTunnel } from "@/types/ipc";

export const tunnel = (patch: Partial<ForwardTunnel> = {}): ForwardTunnel => ({
  id: "t1",
  sessionId: "s1",
  kind: "local",
  bindHost: "127.0.0.1",
  bindPort: 8080,
  targetHost: "127.0.0.1",
  targetPort: 80,
  status: "listening",
  error: null,
  connections: 0,
  ...patch,
});
