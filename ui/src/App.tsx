import { lazy, Suspense, useCallback, useEffect, useState } from "react";
import { toast } from "sonner";
import { PromptHost } from "@/components/ui/PromptHost";
import { ActivityRail, type Panel } from "@/app/ActivityRail";
import { resolveGlobalKey, type GlobalAction } from "@/app/keys";
import { NotAvailableDialog, NotAvailablePanel } from "@/components/NotAvailable";
import { VaultHost } from "@/features/vault/VaultHost";
import { ShortcutsDialog } from "@/app/ShortcutsDialog";
import { Sidebar, SidebarResizeHandle } from "@/app/Sidebar";
import { TitleBar } from "@/app/TitleBar";
import { Welcome } from "@/app/Welcome";
import { Workspace } from "@/features/workspace/Workspace";
import { ensureDeviceName } from "@/features/settings/theme";
import { errorMessage } from "@/lib/ipc";
import { useSessionsStore, isLocalSession, type SessionView } from "@/stores/sessions";
import { useSettingsStore } from "@/stores/settings";
import { closeTerminal, openTerminal } from "@/features/terminal/actions";
import type { SessionImportSource } from "@/types/ipc";
import { ServersPanel } from "@/features/inventory/ServersPanel";
import type { ServerProfile } from "@/features/inventory/types";
import { ConnectionDialogs } from "@/features/connection/ConnectionDialogs";
import { ForwardsPanel } from "@/features/forwards/ForwardsPanel";
import { CommandPalette } from "@/features/palette/CommandPalette";
import { SnippetsPanel } from "@/features/snippets/SnippetsPanel";
import { startCloseGuard } from "@/features/lifecycle/quitGuard";

export { SESSION_VIEWS } from "@/features/workspace/SessionViewTabs";

// The settings dialog is the heaviest view of the frame; it loads on first opening.
const SettingsDialog = lazy(() => import("@/features/settings/SettingsDialog").then((m) => ({ default: m.SettingsDialog })));
// The server dialog loads the first time a server is added or edited.
const ServerDialog = lazy(() => import("@/features/inventory/ServerDialog").then((m) => ({ default: m.ServerDialog })));

/** Sets a session's view; local sessions have only the terminal. */
export function selectSessionView(sessionId: string, view: SessionView): void {
  const store = useSessionsStore.getState();
  const entry = store.sessions[sessionId];
  if (!entry) return;
  if (isLocalSession(entry) && view !== "terminal") return;
  store.setView(sessionId, view);
}

export function App() {
  const [panel, setPanel] = useState<Panel>("servers");
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [settingsOpen, setSettingsOpenState] = useState(false);
  const [settingsLoaded, setSettingsLoaded] = useState(false);
  const setSettingsOpen = useCallback((open: boolean) => {
    if (open) setSettingsLoaded(true);
    setSettingsOpenState(open);
  }, []);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const [accountOpen, setAccountOpen] = useState(false);
  const [vaultOpen, setVaultOpen] = useState(false);
  const [agentOpen, setAgentOpen] = useState(false);
  const [serverDialog, setServerDialog] = useState<{ open: boolean; token: number; profile?: ServerProfile }>({ open: false, token: 0 });
  const [importDialog, setImportDialog] = useState<{ open: boolean; token: number; source: SessionImportSource }>({
    open: false,
    token: 0,
    source: "ssh_config",
  });

  const activeId = useSessionsStore((s) => s.activeSessionId);
  const activeEntry = useSessionsStore((s) => (s.activeSessionId ? s.sessions[s.activeSessionId] : undefined));
  const sidebarWidth = useSettingsStore((s) => s.sidebarWidth);
  const sidebarCollapsed = useSettingsStore((s) => s.sidebarCollapsed);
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

  const run = useCallback(
    (action: GlobalAction) => {
      const sessions = useSessionsStore.getState();
      const id = sessions.activeSessionId;
      switch (action.type) {
        case "toggleShortcuts":
          setShortcutsOpen((v) => !v);
          break;
        case "togglePalette":
          setPaletteOpen((v) => !v);
          break;
        case "toggleAgent":
          setAgentOpen((v) => !v);
          break;
        case "openSettings":
          setSettingsOpen(true);
          break;
        case "selectView":
          if (id) selectSessionView(id, action.view);
          break;
        case "newTerminal":
          if (id) {
            sessions.setView(id, "terminal");
            void openTerminal(id).catch((err) => toast.error("Could not open a shell", { description: errorMessage(err) }));
          }
          break;
        case "closeTerminal": {
          const entry = id ? sessions.sessions[id] : undefined;
          if (entry?.activeTerminalId) {
            void closeTerminal(entry.id, entry.activeTerminalId).catch((err) =>
              toast.error("Could not close the terminal", { description: errorMessage(err) }),
            );
          }
          break;
        }
      }
    },
    [setSettingsOpen],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const sessions = useSessionsStore.getState();
      const entry = sessions.activeSessionId ? sessions.sessions[sessions.activeSessionId] : undefined;
      const action = resolveGlobalKey(e, {
        sessionActive: !!entry,
        hasActiveTerminal: !!entry?.activeTerminalId,
        localSession: !!entry && isLocalSession(entry),
      });
      if (!action) return;
      e.preventDefault();
      run(action);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [run]);

  const openImport = (source: SessionImportSource) =>
    setImportDialog((d) => ({ open: true, token: d.token + 1, source }));

  return (
    <div className="k-app" data-testid="app">
      <TitleBar
        onGoHome={goHome}
        onNewSession={() => setPaletteOpen(true)}
        onOpenSettings={() => setSettingsOpen(true)}
        onOpenAccount={() => setAccountOpen(true)}
        onOpenVault={() => setVaultOpen(true)}
      />
      <div className="k-frame">
        <ActivityRail
          idle={idle}
          remoteSession={remote}
          visiblePanel={visiblePanel}
          sidebarHidden={sidebarHidden}
          sidebarCollapsed={sidebarCollapsed}
          pendingInvites={0}
          agentOpen={agentOpen}
          onChoosePanel={choosePanel}
          onToggleSidebar={() => setSetting("sidebarCollapsed", !sidebarCollapsed)}
          onToggleAgent={() => setAgentOpen((v) => !v)}
          onShortcuts={() => setShortcutsOpen(true)}
          onPalette={() => setPaletteOpen(true)}
        />
        {!sidebarHidden ? (
          <>
            <Sidebar
              panel={visiblePanel}
              width={sidebarWidth}
              content={
                visiblePanel === "servers" ? (
                  <ServersPanel onEdit={(profile) => setServerDialog((d) => ({ open: true, token: d.token + 1, profile }))} onImport={openImport} />
                ) : visiblePanel === "forwards" ? (
                  <ForwardsPanel />
                ) : visiblePanel === "snippets" ? (
                  <SnippetsPanel />
                ) : undefined
              }
            />
            <SidebarResizeHandle />
          </>
        ) : null}
        <main className="k-main" data-testid="main-area">
          {activeEntry ? (
            <Workspace key={activeEntry.id} sessionId={activeEntry.id} onSelectView={(v) => selectSessionView(activeEntry.id, v)} />
          ) : (
            <Welcome onAddServer={() => setServerDialog((d) => ({ open: true, token: d.token + 1 }))} onImport={openImport} />
          )}
        </main>
        {agentOpen ? (
          <aside className="k-agent-panel" data-testid="agent-panel" aria-label="Kavrin AI">
            <NotAvailablePanel title="Kavrin AI" detail="The assistant arrives with the cloud account." />
          </aside>
        ) : null}
      </div>

      <CommandPalette
        open={paletteOpen}
        onOpenChange={setPaletteOpen}
        onNewServer={() => setServerDialog((d) => ({ open: true, token: d.token + 1 }))}
        onImport={openImport}
        onOpenSettings={() => setSettingsOpen(true)}
        onOpenVault={() => setVaultOpen(true)}
        onOpenShortcuts={() => setShortcutsOpen(true)}
        onOpenAgent={() => setAgentOpen(true)}
        onNewTerminal={() => run({ type: "newTerminal" })}
      />
      {serverDialog.token > 0 ? (
        <Suspense fallback={null}>
          <ServerDialog
            key={`server-${serverDialog.token}`}
            profile={serverDialog.profile}
            open={serverDialog.open}
            onOpenChange={(open) => setServerDialog((d) => ({ ...d, open }))}
          />
        </Suspense>
      ) : null}
      <ConnectionDialogs />
      <NotAvailableDialog
        key={`import-${importDialog.token}`}
        open={importDialog.open}
        onOpenChange={(open) => setImportDialog((d) => ({ ...d, open }))}
        title="Importing sessions"
        testId="import-dialog"
      />
      {settingsOpen || settingsLoaded ? (
        <Suspense fallback={null}>
          <SettingsDialog open={settingsOpen} onOpenChange={setSettingsOpen} />
        </Suspense>
      ) : null}
      <ShortcutsDialog open={shortcutsOpen} onOpenChange={setShortcutsOpen} />
      <NotAvailableDialog open={accountOpen} onOpenChange={setAccountOpen} title="The Kavrin account" testId="account-dialog" />
      <VaultHost open={vaultOpen} onOpenChange={setVaultOpen} />
      <PromptHost />
    </div>
  );
}
