// The management tab a tile opens, one case per capability. A capability whose tab is not built yet
// says so in a plain sentence; its tab replaces that case when it lands.

import type { ServiceCapability } from "./catalog";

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

export function CapabilityBody({ capability }: CapabilityBodyProps) {
  switch (capability) {
    case "docker":
      return <NotBuilt name="Docker" />;
    case "nginx":
      return <NotBuilt name="Nginx" />;
    case "postgres":
      // The data tab, opened on its "postgres" sub-view.
      return <NotBuilt name="PostgreSQL" />;
    case "redis":
      // The data tab, opened on its "redis" sub-view.
      return <NotBuilt name="Redis" />;
    case "firewall":
      return <NotBuilt name="Firewall" />;
    case "certs":
      return <NotBuilt name="Certificates" />;
    case "systemd":
      return <NotBuilt name="systemd" />;
    case "processes":
      return <NotBuilt name="Processes" />;
    case "github":
      return <NotBuilt name="GitHub" />;
  }
}
