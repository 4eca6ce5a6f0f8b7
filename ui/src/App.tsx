import { lazy, Suspense, useEffect, useState } from "react";
import { CloudStatusBanner } from "@/features/sync/CloudStatusBanner";
import { SyncConflictsBanner } from "@/features/sync/SyncConflictsBanner";
import { useDeviceRegistration } from "@/features/sync/useDeviceRegistration";
import { ActivityRail, type Panel } from "@/app/ActivityRail";
import { DialogsHost } from "@/app/DialogsHost";
import { selectSessionView } from "@/app/sessionView";
import { sidebarContent } from "@/app/sidebarContent";
import { Sidebar, SidebarResizeHandle } from "@/app/Sidebar";
import { TitleBar } from "@/app/TitleBar";
import { useAppDialogs } from "@/app/useAppDialogs";
import { useGlobalShortcuts } from "@/app/useGlobalShortcuts";
import { Welcome } from "@/app/Welcome";
import { useAiAssistStore } from "@/features/assistant/assist";
import { Workspace } from "@/features/workspace/Workspace";
import { useWorkspacesStore } from "@/features/workspaces/store";
import { ensureDeviceName } from "@/features/settings/theme";
import { useSessionsStore, isLocalSession } from "@/stores/sessions";
import { useSettingsStore } from "@/stores/settings";
import { startCloseGuard } from "@/features/lifecycle/quitGuard";

export { SESSION_VIEWS } from "@/features/workspace/SessionViewTabs";
export { selectSessionView } from "@/app/sessionView";

// The agent panel loads the first time it opens.
const AiAgentPanel = lazy(() => import("@/features/assistant/AiAgentPanel").then((m) => ({ default: m.AiAgentPanel })));

export function App() {
  const [panel, setPanel] = useState<Panel>("servers");
  const dialogs = useAppDialogs();
  const agentOpen = useAiAssistStore((s) => s.agentOpen);
  const { setPaletteOpen, setSettingsOpen, setShortcutsOpen, openServer, openImport } = dialogs;
  const run = useGlobalShortcuts(dialogs);
  useDeviceRegistration();

  const activeId = useSessionsStore((s) => s.activeSessionId);
  const activeEntry = useSessionsStore((s) => (s.activeSessionId ? s.sessions[s.activeSessionId] : undefined));
  const sidebarWidth = useSettingsStore((s) => s.sidebarWidth);
  const sidebarCollapsed = useSettingsStore((s) => s.sidebarCollapsed);
  const pendingInvites = useWorkspacesStore((s) => s.pendingInvites.length);
  const setSetting = useSettingsStore((s) => s.set);

  const idle = activeId === null;
  const sidebarHidden = sidebarCollapsed && !idle;
  const local = !!activeEntry && isLocalSession(activeEntry);
  const remote = !!activeEntry && !local;
  const visiblePanel: Panel = (panel === "deploy" || panel === "forwards") && !remote ? "servers" : panel;

  useEffect(() => {
    void ensureDeviceName();
  }, []);

  useEffect(() => startCloseGuard(), []);

  // On the home screen the sidebar is always shown.
  useEffect(() => {
    if (idle && sidebarCollapsed) setSetting("sidebarCollapsed", false);
  }, [idle, sidebarCollapsed, setSetting]);

  const choosePanel = (p: Panel) => {
    if (p === visiblePanel && !sidebarHidden) {
      if (!idle) setSetting("sidebarCollapsed", true);
      return;
    }
    setSetting("sidebarCollapsed", false);
    setPanel(p);
  };

  const goHome = () => {
    useSessionsStore.getState().deactivate();
    setSetting("sidebarCollapsed", false);
    setPanel("servers");
  };

  return (
    <div className="k-app" data-testid="app">
      <TitleBar
        onGoHome={goHome}
        onNewSession={() => setPaletteOpen(true)}
        onOpenSettings={() => setSettingsOpen(true)}
        onOpenAccount={() => dialogs.setAccountOpen(true)}
        onOpenVault={() => dialogs.setVaultOpen(true)}
      />
      <CloudStatusBanner />
      <SyncConflictsBanner />
      <div className="k-frame">
        <ActivityRail
          idle={idle}
          remoteSession={remote}
          visiblePanel={visiblePanel}
          sidebarHidden={sidebarHidden}
          sidebarCollapsed={sidebarCollapsed}
          pendingInvites={pendingInvites}
          agentOpen={agentOpen}
          onChoosePanel={choosePanel}
          onToggleSidebar={() => setSetting("sidebarCollapsed", !sidebarCollapsed)}
          onToggleAgent={() => useAiAssistStore.getState().toggleAgent()}
          onShortcuts={() => setShortcutsOpen(true)}
          onPalette={() => setPaletteOpen(true)}
        />
        {!sidebarHidden ? (
          <>
            <Sidebar panel={visiblePanel} width={sidebarWidth} content={sidebarContent(visiblePanel, { onEditServer: openServer, onImport: openImport })} />
            <SidebarResizeHandle />
          </>
        ) : null}
        <main className="k-main" data-testid="main-area">
          {activeEntry ? (
            <Workspace key={activeEntry.id} sessionId={activeEntry.id} onSelectView={(v) => selectSessionView(activeEntry.id, v)} />
          ) : (
            <Welcome onAddServer={() => openServer()} onImport={openImport} />
          )}
        </main>
        {agentOpen ? (
          <aside className="k-agent-panel" data-testid="agent-panel" aria-label="Kavrin AI">
            <Suspense fallback={null}>
              <AiAgentPanel />
            </Suspense>
          </aside>
        ) : null}
      </div>
      <DialogsHost dialogs={dialogs} onNewTerminal={() => run({ type: "newTerminal" })} />
    </div>
  );
}
