import {
  ArrowRightLeft,
  Code2,
  Command,
  Keyboard,
  PanelLeftClose,
  PanelLeftOpen,
  Rocket,
  Server,
  Sparkles,
  Users,
} from "lucide-react";
import type { ReactNode } from "react";
import { Tooltip } from "@/components/ui/controls";
import { cn } from "@/lib/cn";
import { isMacOS, shortcut } from "@/lib/platform";

export type Panel = "servers" | "snippets" | "deploy" | "forwards" | "workspaces";

export const PANEL_LABELS: Record<Panel, string> = {
  servers: "Servers",
  snippets: "Snippets",
  deploy: "Deploy",
  forwards: "Forwards",
  workspaces: "Workspaces",
};

const PANEL_ICONS: Record<Panel, ReactNode> = {
  servers: <Server size={18} />,
  snippets: <Code2 size={18} />,
  deploy: <Rocket size={18} />,
  forwards: <ArrowRightLeft size={18} />,
  workspaces: <Users size={18} />,
};

export interface ActivityRailProps {
  idle: boolean;
  remoteSession: boolean;
  visiblePanel: Panel;
  sidebarHidden: boolean;
  sidebarCollapsed: boolean;
  pendingInvites: number;
  agentOpen: boolean;
  onChoosePanel: (p: Panel) => void;
  onToggleSidebar: () => void;
  onToggleAgent: () => void;
  onShortcuts: () => void;
  onPalette: () => void;
}

function RailButton({ label, tooltip, active, onClick, children, testId, badge }: { label: string; tooltip: string; active?: boolean; onClick: () => void; children: ReactNode; testId: string; badge?: boolean }) {
  return (
    <Tooltip content={tooltip} side="right">
      <button type="button" className={cn("k-rail-btn", active && "k-rail-active")} aria-label={label} aria-pressed={active} data-testid={testId} onClick={onClick}>
        {children}
        {badge ? <span className="k-rail-badge" /> : null}
      </button>
    </Tooltip>
  );
}

export function ActivityRail(p: ActivityRailProps) {
  const panelButton = (panel: Panel) => {
    const label = PANEL_LABELS[panel];
    const active = p.visiblePanel === panel && !p.sidebarHidden;
    let tooltip = label;
    if (panel === "workspaces" && p.pendingInvites > 0) {
      tooltip = `${label} — ${p.pendingInvites} pending invite${p.pendingInvites === 1 ? "" : "s"}`;
    } else if (active && !p.idle) {
      tooltip = `${label} — click to collapse`;
    }
    return (
      <RailButton key={panel} label={label} tooltip={tooltip} active={active} onClick={() => p.onChoosePanel(panel)} testId={`rail-${panel}`} badge={panel === "workspaces" && p.pendingInvites > 0}>
        {PANEL_ICONS[panel]}
      </RailButton>
    );
  };
  return (
    <nav className="k-rail" aria-label="Activity" data-testid="activity-rail">
      {p.remoteSession ? (
        <>
          {panelButton("deploy")}
          {panelButton("forwards")}
          <div className="k-rail-divider" />
        </>
      ) : null}
      {panelButton("servers")}
      {panelButton("snippets")}
      {panelButton("workspaces")}
      <div className="k-rail-spacer" />
      <RailButton label="Kavrin AI" tooltip={`Kavrin AI — ${isMacOS() ? "⌘⇧A" : "Ctrl+Shift+A"}`} active={p.agentOpen} onClick={p.onToggleAgent} testId="rail-ai">
        <Sparkles size={18} />
      </RailButton>
      {!p.idle ? (
        <RailButton
          label={p.sidebarCollapsed ? "Expand sidebar" : "Collapse sidebar"}
          tooltip={p.sidebarCollapsed ? "Expand sidebar" : "Collapse sidebar"}
          onClick={p.onToggleSidebar}
          testId="rail-toggle-sidebar"
        >
          {p.sidebarCollapsed ? <PanelLeftOpen size={18} /> : <PanelLeftClose size={18} />}
        </RailButton>
      ) : null}
      <RailButton label="Keyboard shortcuts" tooltip="Keyboard shortcuts — ?" onClick={p.onShortcuts} testId="rail-shortcuts">
        <Keyboard size={18} />
      </RailButton>
      <RailButton label="Command palette" tooltip={`Command palette — ${shortcut("K")}`} onClick={p.onPalette} testId="rail-palette">
        <Command size={18} />
      </RailButton>
    </nav>
  );
}
