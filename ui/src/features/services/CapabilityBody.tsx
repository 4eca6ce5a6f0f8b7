// The management tab a tile opens, one case per capability.

import type { ServiceCapability } from "./catalog";
import { CertsTab } from "./certs/CertsTab";
import { DataTab } from "./data/DataTab";
import { DockerTab } from "./docker/DockerTab";
import { FirewallTab } from "./firewall/FirewallTab";
import { GitHubTab } from "./github/GitHubTab";
import { NginxTab } from "./nginx/NginxTab";
import { ProcessesTab } from "./processes/ProcessesTab";
import { SystemdTab } from "./systemd/SystemdTab";

export interface CapabilityBodyProps {
  sessionId: string;
  profileId: string;
  capability: Exclude<ServiceCapability, "recipe">;
}

export function CapabilityBody({ sessionId, profileId, capability }: CapabilityBodyProps) {
  switch (capability) {
    case "docker":
      return <DockerTab sessionId={sessionId} />;
    case "nginx":
      return <NginxTab sessionId={sessionId} />;
    case "postgres":
      return <DataTab sessionId={sessionId} initialSub="postgres" />;
    case "redis":
      return <DataTab sessionId={sessionId} initialSub="redis" />;
    case "firewall":
      return <FirewallTab sessionId={sessionId} />;
    case "certs":
      return <CertsTab sessionId={sessionId} />;
    case "systemd":
      return <SystemdTab sessionId={sessionId} />;
    case "processes":
      return <ProcessesTab sessionId={sessionId} />;
    case "github":
      return <GitHubTab sessionId={sessionId} profileId={profileId} />;
  }
}
