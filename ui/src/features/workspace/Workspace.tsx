// The main area of one session: the view tabs on its left edge, the chosen
// surface beside them, a banner while the transport is down, and the
// session's status line with the live metrics bar under it. The tab and
// everything in it stay through a drop; only the banner and the status
// change until the connection is back.

import { lazy, startTransition, Suspense, useEffect, useState, type ReactNode } from "react";
import { Group, Panel, Separator, type Layout } from "react-resizable-panels";
import { CloudOff, RefreshCw } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { SessionViewTabs } from "./SessionViewTabs";
import { FileEditor } from "@/features/editor/FileEditor";
import { FileManager } from "@/features/files/FileManager";
import { useSessionFiles } from "@/features/files/sessionFiles";
import "@/features/files/files.css";
import { disconnectSession, giveUpReconnect, retryReconnect } from "@/features/connection/reconnect";
import { useConnectionStore } from "@/features/connection/store";
import { useInventoryStore } from "@/features/inventory/store";
import { StatusBar } from "@/features/metrics/StatusBar";
import { MonitorWorkspace } from "@/features/monitor/MonitorWorkspace";
import { ServicesWorkspace } from "@/features/services/ServicesWorkspace";
import { loadTerminalPane } from "@/features/terminal/preload";
import * as registry from "@/features/terminal/registry";
import { isLocalSession, useSessionsStore, type SessionEntry, type SessionView } from "@/stores/sessions";
import { useSettingsStore } from "@/stores/settings";
import { filesPaneStart, FILES_PANE_MAX, FILES_PANE_MIN, TERMINALS_PANE_MIN, serviceLabel, statusText } from "./model";
import { SessionMap } from "@/stores/sessionScope";
import "./workspace.css";

export interface WorkspaceProps {
  sessionId: string;
  onSelectView: (view: SessionView) => void;
}

export function Workspace({ sessionId, onSelectView }: WorkspaceProps) {
  const entry = useSessionsStore((s) => s.sessions[sessionId]);
  const { editorPath } = useSessionFiles(sessionId);
  if (!entry) return null;
  const local = isLocalSession(entry);
  const view: SessionView = local ? "terminal" : entry.view;
  return (
    <div className="k-workspace" data-testid="workspace" data-session-id={entry.id} data-connection-state={entry.connectionState}>
      {!local ? <SessionViewTabs sessionId={entry.id} onSelect={onSelectView} /> : null}
      <div className="k-workspace-body">
        {!local && entry.connectionState !== "live" ? <ConnectionBanner entry={entry} /> : null}
        <div className="k-workspace-surface">
          {view === "terminal" ? <TerminalSurface entry={entry} /> : view === "services" ? <ServicesSurface entry={entry} /> : <MonitorWorkspace sessionId={entry.id} />}
        </div>
        {!local ? <SessionStatusLine entry={entry} /> : null}
        {!local ? <StatusBar sessionId={entry.id} /> : null}
      </div>
      {editorPath ? <FileEditor key={editorPath} sessionId={entry.id} path={editorPath} /> : null}
    </div>
  );
}

// Sessions whose files pane has been shown in this window.
const filesShown = new SessionMap<true>("files pane shown");
const FILES_PANE_WAIT_MS = 400;

/**
 * Whether the files pane renders yet. A new session's pane joins once its first shell has shown
 * output (or after a short wait), in a transition: the prompt is what the user waits for, and
 * building the pane meanwhile would hold the page.
 */
function useFilesPane(sessionId: string): boolean {
  const [ready, setReady] = useState(() => filesShown.has(sessionId));
  useEffect(() => {
    if (ready) return;
    let mounted = true;
    const show = () => {
      if (!mounted) return;
      filesShown.set(sessionId, true);
      startTransition(() => setReady(true));
    };
    const timer = setTimeout(show, FILES_PANE_WAIT_MS);
    void registry.sessionOutputShown(sessionId).then(show);
    return () => {
      mounted = false;
      clearTimeout(timer);
    };
  }, [ready, sessionId]);
  return ready;
}

/** Files and terminals side by side; the files pane's width is the setting `filePanelSize`. */
function TerminalSurface({ entry }: { entry: SessionEntry }) {
  const files = useFilesPane(entry.id);
  // Read once: the group owns the size while it is shown.
  const [start] = useState(() => filesPaneStart(useSettingsStore.getState().filePanelSize));
  const onLayoutChanged = (layout: Layout, meta: { isUserInteraction: boolean }) => {
    const files = layout.files;
    if (!meta.isUserInteraction || typeof files !== "number") return;
    useSettingsStore.getState().set("filePanelSize", Math.round(files));
  };
  return (
    <Group orientation="horizontal" className="k-terminal-surface" onLayoutChanged={onLayoutChanged}>
      <Panel id="files" defaultSize={`${start}`} minSize={`${FILES_PANE_MIN}`} maxSize={`${FILES_PANE_MAX}`} className="k-files-pane">
        <aside className="k-file-column" aria-label="Files" data-testid="workspace-files">
          {files ? <FileManager sessionId={entry.id} session={entry} /> : null}
        </aside>
      </Panel>
      <Separator className="k-surface-divider" />
      <Panel id="terminals" minSize={`${TERMINALS_PANE_MIN}`} className="k-terminals-pane">
        <div className="k-terminal-area" data-testid="workspace-terminals">
          <TerminalPaneSlot sessionId={entry.id} session={entry} />
        </div>
      </Panel>
    </Group>
  );
}

// The terminal pane brings xterm.js; it loads with the first session, not at start.
const TerminalPane = lazy(() => loadTerminalPane().then((m) => ({ default: m.TerminalPane })));

function TerminalPaneSlot({ sessionId, session }: { sessionId: string; session: SessionEntry }) {
  return (
    <Suspense fallback={null}>
      <TerminalPane sessionId={sessionId} entry={session} />
    </Suspense>
  );
}

function ServicesSurface({ entry }: { entry: SessionEntry }) {
  const label = useInventoryStore((s) => serviceLabel(entry.snapshot, s.servers));
  return <ServicesWorkspace sessionId={entry.id} profileId={entry.snapshot.profileId ?? entry.id} label={label} />;
}

/** Seconds until `at`, ticking once a second while shown. */
function useSecondsUntil(at: number | undefined): number | null {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (at === undefined) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [at]);
  return at === undefined ? null : Math.max(0, Math.ceil((at - now) / 1000));
}

function ConnectionBanner({ entry }: { entry: SessionEntry }) {
  const waiting = useConnectionStore((s) => s.reconnecting.includes(entry.id));
  const retryAt = useConnectionStore((s) => s.retryAt[entry.id]);
  const seconds = useSecondsUntil(retryAt);
  const reconnecting = entry.connectionState === "reconnecting";
  let text: ReactNode;
  if (!reconnecting) text = "Disconnected. This tab stays open; reconnect to carry on where you left off.";
  else if (seconds === null) text = "Connection lost — reconnecting…";
  else text = `Connection lost — next attempt in ${seconds} s.`;
  return (
    <div className={`k-connection-banner k-connection-${entry.connectionState}`} role="status" data-testid="connection-banner">
      {reconnecting ? <RefreshCw size={14} className="k-spin" /> : <CloudOff size={14} />}
      <span className="k-connection-text" data-testid="connection-banner-text">
        {text}
      </span>
      {reconnecting ? (
        <>
          <Button size="sm" data-testid="banner-retry" onClick={() => retryReconnect(entry.id)}>
            Retry now
          </Button>
          {waiting ? (
            <Button size="sm" variant="ghost" data-testid="banner-stop" onClick={() => giveUpReconnect(entry.id)}>
              Stop waiting
            </Button>
          ) : null}
        </>
      ) : (
        <>
          <Button size="sm" variant="primary" data-testid="banner-reconnect" onClick={() => retryReconnect(entry.id)}>
            Reconnect
          </Button>
          <Button size="sm" variant="ghost" data-testid="banner-close" onClick={() => disconnectSession(entry.id)}>
            Close tab
          </Button>
        </>
      )}
    </div>
  );
}

function SessionStatusLine({ entry }: { entry: SessionEntry }) {
  const s = entry.snapshot;
  return (
    <div className="k-session-status" data-testid="session-status">
      <span className={`k-dot k-dot-${entry.connectionState === "live" ? "success" : entry.connectionState === "reconnecting" ? "warning k-pulse" : "danger"}`} />
      <span data-testid="session-status-state">{statusText(entry.connectionState)}</span>
      <span className="k-session-status-address">
        {s.username}@{s.host}:{s.port}
        {s.jumpCount > 0 ? ` via ${s.jumpCount} jump hop${s.jumpCount === 1 ? "" : "s"}` : ""}
      </span>
      {s.environment?.os ? <span className="k-session-status-os">{s.environment.os}</span> : null}
    </div>
  );
}
