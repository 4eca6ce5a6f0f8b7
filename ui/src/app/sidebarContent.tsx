// What the sidebar shows for each panel of the rail; undefined leaves the sidebar's own
// placeholder for a panel not built yet.

import type { ReactNode } from "react";
import type { SessionImportSource } from "@/types/ipc";
import { DeployPanel } from "@/features/deploy/DeployPanel";
import { ForwardsPanel } from "@/features/forwards/ForwardsPanel";
import { ImportSessionsButton } from "@/features/import/ImportSessionsMenu";
import { ServersPanel } from "@/features/inventory/ServersPanel";
import type { ServerProfile } from "@/features/inventory/types";
import { SnippetsPanel } from "@/features/snippets/SnippetsPanel";
import { WorkspacesPanel } from "@/features/workspaces/WorkspacesPanel";
import type { Panel } from "./ActivityRail";

export function sidebarContent(
  panel: Panel,
  handlers: { onEditServer: (profile?: ServerProfile) => void; onImport: (source: SessionImportSource) => void },
): ReactNode | undefined {
  if (panel === "servers")
    return <ServersPanel onEdit={handlers.onEditServer} importControl={<ImportSessionsButton onImport={handlers.onImport} />} />;
  if (panel === "deploy") return <DeployPanel />;
  if (panel === "forwards") return <ForwardsPanel />;
  if (panel === "snippets") return <SnippetsPanel />;
  if (panel === "workspaces") return <WorkspacesPanel />;
  return undefined;
}
