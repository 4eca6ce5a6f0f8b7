// The management tab a tile opens, one case per capability. A capability whose tab is not built yet
// says so in a plain sentence; its tab replaces that case when it lands.

import type { ServiceCapability } from "./catalog";
import { CertsTab } from "./certs/CertsTab";
import { DataTab } from "./data/DataTab";
import { DockerTab } from "./docker/DockerTab";
import { FirewallTab } from "./firewall/FirewallTab";
import { NginxTab } from "./nginx/NginxTab";
import { ProcessesTab } from "./processes/ProcessesTab";
import { SystemdTab } from "./systemd/SystemdTab";

export interface CapabilityBodyProps {
  sessionId: string;
  profileId: string;
  capability: Exclude<ServiceCapability, "recipe">;
}

function NotBuilt({ name }: { name: string }) {
  return (
    <p className="k-services-not-built" data-testid="capability-not-built">
      The {name} tab is not built yet.
    </p>
  );
}

export function CapabilityBody({ sessionId, capability }: CapabilityBodyProps) {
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
      return <NotBuilt name="GitHub" />;
  }
}
