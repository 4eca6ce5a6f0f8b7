// The Terminal area of one session: tabs and toolbar, an optional split layout of panes, find,
// broadcast, recording and the command history.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { toast } from "sonner";
import { Group, Panel, Separator } from "react-resizable-panels";
import { ChevronDown, ChevronUp, Circle, CircleStop, Columns2, History, Plus, Radio, Rows2, Search, Sparkles, X } from "lucide-react";
import { Button } from "@/components/ui/Button";
import {
  ContextMenu,
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuTrigger,
  EmptyState,
  Popover,
  PopoverContent,
  PopoverTrigger,
  Switch,
  Tooltip,
} from "@/components/ui/controls";
import { copyText, readText } from "@/lib/clipboard";
import { errorMessage } from "@/lib/ipc";
import { isMacOS } from "@/lib/platform";
import { allowsInteractiveMouse } from "@/lib/pointerDrag";
import { askConfirm, askPrompt } from "@/stores/prompts";
import { useSessionsStore, type SessionEntry, type TerminalTab } from "@/stores/sessions";
import { giveUpReconnect, reconnectSession, retryReconnect } from "@/features/connection/reconnect";
import { activateTerminal, closeTerminal, openTerminal, restartTerminal, splitTerminal } from "./actions";
import { HistoryDialog } from "./HistoryDialog";
import { useHistoryDialogStore } from "./history";
import { resolvePaneKey, type PaneKeyAction } from "./keys";
import type { SplitOrientation, TerminalLayout } from "@/stores/layout";
import { isRecording, startRecording, stopAndSave } from "./recording";
import * as registry from "./registry";
import { explainOnAgent } from "@/features/assistant/assist";
import "./terminal.css";

const mac = () => isMacOS();
const chordHint = (key: string) => (mac() ? `⌘${key}` : `Ctrl+Shift+${key}`);
const historyHint = () => (mac() ? "⌘⇧H" : "Ctrl+Shift+H");

// ---- one emulator --------------------------------------------------------------------------------

interface SurfaceProps {
  terminalId: string;
  active: boolean;
  hidden?: boolean;
  onFocus?: () => void;
  onFind: () => void;
  onHistory: () => void;
}

export function TerminalSurface({ terminalId, active, hidden, onFocus, onFind, onHistory }: SurfaceProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [hasSelection, setHasSelection] = useState(false);

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    registry.attach(terminalId, el);
    const ro = new ResizeObserver(() => registry.refit(terminalId));
    ro.observe(el);
    return () => {
      ro.disconnect();
      registry.detach(terminalId);
    };
  }, [terminalId]);

  useEffect(() => {
    if (!active || hidden) return;
    let frame = 0;
    void registry.whenReady(terminalId).then(() => {
      frame = requestAnimationFrame(() => {
        registry.refit(terminalId);
        registry.focus(terminalId);
      });
    });
    return () => cancelAnimationFrame(frame);
  }, [active, hidden, terminalId]);

  return (
    <ContextMenu onOpenChange={(open) => open && setHasSelection(registry.selection(terminalId) !== "")}>
      <ContextMenuTrigger asChild>
        <div
          ref={ref}
          className={`k-term-surface${active ? " is-active" : ""}`}
          style={hidden ? { display: "none" } : undefined}
          data-testid="terminal-surface"
          data-terminal-id={terminalId}
          onMouseDown={onFocus}
        />
      </ContextMenuTrigger>
      <ContextMenuContent>
        <ContextMenuItem disabled={!hasSelection} onSelect={() => void copyText(registry.selection(terminalId))}>
          Copy <span className="k-menu-hint">{mac() ? "⌘C" : "Ctrl+Shift+C"}</span>
        </ContextMenuItem>
        <ContextMenuItem onSelect={() => void pasteClipboard(terminalId)}>
          Paste <span className="k-menu-hint">{mac() ? "⌘V" : "Ctrl+Shift+V"}</span>
        </ContextMenuItem>
        <ContextMenuItem onSelect={() => registry.selectAll(terminalId)}>
          Select all <span className="k-menu-hint">{mac() ? "⌘A" : "Ctrl+Shift+A"}</span>
        </ContextMenuItem>
        <ContextMenuSeparator />
        <ContextMenuItem onSelect={onFind}>
          Find… <span className="k-menu-hint">{chordHint("F")}</span>
        </ContextMenuItem>
        <ContextMenuItem onSelect={onHistory}>
          Command history… <span className="k-menu-hint">{historyHint()}</span>
        </ContextMenuItem>
        <ContextMenuSeparator />
        <ContextMenuItem onSelect={() => registry.clear(terminalId)}>Clear scrollback</ContextMenuItem>
      </ContextMenuContent>
    </ContextMenu>
  );
}

async function pasteClipboard(terminalId: string): Promise<void> {
  const text = await readText();
  if (text) registry.paste(terminalId, text);
  registry.focus(terminalId);
}

// ---- split layout --------------------------------------------------------------------------------

interface LayoutProps {
  layout: TerminalLayout;
  activeId: string | null;
  onActivate: (id: string) => void;
  onFind: () => void;
  onHistory: () => void;
}

export function LayoutView({ layout, activeId, onActivate, onFind, onHistory }: LayoutProps) {
  if (layout.kind === "leaf") {
    return (
      <TerminalSurface
        terminalId={layout.terminalId}
        active={layout.terminalId === activeId}
        onFocus={() => onActivate(layout.terminalId)}
        onFind={onFind}
        onHistory={onHistory}
      />
    );
  }
  const child = (node: TerminalLayout) => <LayoutView layout={node} activeId={activeId} onActivate={onActivate} onFind={onFind} onHistory={onHistory} />;
  return (
    <Group orientation={layout.orientation} className="k-term-split">
      <Panel defaultSize={`${layout.ratio}%`} minSize="15%">
        {child(layout.first)}
      </Panel>
      <Separator className={`k-term-separator is-${layout.orientation}`} />
      <Panel defaultSize={`${100 - layout.ratio}%`} minSize="15%">
        {child(layout.second)}
      </Panel>
    </Group>
  );
}

// ---- find bar ------------------------------------------------------------------------------------

export function matchLabel(query: string, r: { index: number; count: number } | null): string {
  if (!query || !r) return "";
  if (r.count === 0) return "none";
  if (r.index === -1) return `${r.count}+`;
  return `${r.index + 1}/${r.count}`;
}

function FindBar({ terminalId, token, onClose }: { terminalId: string | null; token: number; onClose: () => void }) {
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<{ index: number; count: number } | null>(null);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, [token]);

  useEffect(() => {
    if (!terminalId) return;
    return registry.onSearchResults(terminalId, setResults);
  }, [terminalId]);

  const close = () => {
    if (terminalId) {
      registry.clearSearch(terminalId);
      registry.focus(terminalId);
    }
    onClose();
  };

  return (
    <div className="k-term-find" data-testid="terminal-find">
      <input
        ref={input}
        className="k-input k-term-find-input"
        placeholder="Find in terminal"
        value={query}
        data-find-field
        onChange={(e) => {
          setQuery(e.target.value);
          if (!e.target.value) setResults(null);
          if (terminalId) registry.findNext(terminalId, e.target.value, true);
        }}
        onKeyDown={(e) => {
          if (!terminalId) return;
          if (e.key === "Enter") {
            e.preventDefault();
            if (e.shiftKey) registry.findPrevious(terminalId, query);
            else registry.findNext(terminalId, query);
          } else if (e.key === "Escape") {
            e.preventDefault();
            close();
          }
        }}
      />
      <span className="k-term-find-count k-muted k-small" data-testid="terminal-find-count">
        {matchLabel(query, results)}
      </span>
      <Tooltip content="Previous match (⇧⏎)">
        <Button variant="ghost" size="icon-sm" aria-label="Previous match (⇧⏎)" onClick={() => terminalId && registry.findPrevious(terminalId, query)}>
          <ChevronUp size={14} />
        </Button>
      </Tooltip>
      <Tooltip content="Next match (⏎)">
        <Button variant="ghost" size="icon-sm" aria-label="Next match (⏎)" onClick={() => terminalId && registry.findNext(terminalId, query)}>
          <ChevronDown size={14} />
        </Button>
      </Tooltip>
      <Button variant="ghost" size="icon-sm" aria-label="Close find" onClick={close}>
        <X size={14} />
      </Button>
    </div>
  );
}

// ---- broadcast -----------------------------------------------------------------------------------

function BroadcastButton() {
  const enabled = useSessionsStore((s) => s.broadcastEnabled);
  const targets = useSessionsStore((s) => s.broadcastTargets);
  const order = useSessionsStore((s) => s.order);
  const entries = useSessionsStore((s) => s.sessions);
  const t = useSessionsStore.getState();
  const toggle = (id: string) => {
    if (targets.length === 0) {
      // From "everyone": every other session stays selected.
      for (const other of order) if (other !== id && entries[other]) t.toggleBroadcastTarget(other);
    } else {
      t.toggleBroadcastTarget(id);
    }
  };
  const tip = enabled ? "Broadcast on — pick which sessions receive input" : "Broadcast input to multiple sessions";
  return (
    <Popover>
      <Tooltip content={tip}>
        <PopoverTrigger asChild>
          <Button variant="ghost" size="icon-sm" aria-label={tip} className={enabled ? "is-on" : undefined} data-testid="terminal-broadcast">
            <Radio size={15} />
          </Button>
        </PopoverTrigger>
      </Tooltip>
      <PopoverContent className="k-term-broadcast">
        <div className="k-term-broadcast-head">
          <strong>Broadcast input</strong>
          <Switch checked={enabled} onCheckedChange={t.setBroadcastEnabled} label="Broadcast input" testId="terminal-broadcast-switch" />
        </div>
        <div className="k-muted k-small">
          {targets.length === 0
            ? "Every live session receives what you type."
            : `${targets.length} ${targets.length === 1 ? "session" : "sessions"} selected.`}
        </div>
        {order
          .filter((id) => entries[id])
          .map((id) => (
            <label key={id} className="k-term-broadcast-row">
              <input type="checkbox" checked={targets.length === 0 || targets.includes(id)} onChange={() => toggle(id)} />
              <span>{entries[id].label}</span>
            </label>
          ))}
      </PopoverContent>
    </Popover>
  );
}

// ---- the pane ------------------------------------------------------------------------------------

function recordingLabel(entry: SessionEntry): string {
  return `${entry.snapshot.username}@${entry.snapshot.host}`;
}

function TabButton({ sessionId, tab, active, recording }: { sessionId: string; tab: TerminalTab; active: boolean; recording: boolean }) {
  const rename = async () => {
    const name = await askPrompt({ title: "Rename tab", label: "Name", defaultValue: tab.title, confirmLabel: "Rename" });
    if (name !== undefined && name.trim()) useSessionsStore.getState().renameTerminal(sessionId, tab.id, name.trim());
  };
  return (
    <ContextMenu>
      <ContextMenuTrigger asChild>
        <div
          role="tab"
          aria-selected={active}
          className={`k-term-tab${active ? " is-active" : ""}`}
          data-testid="terminal-tab"
          data-terminal-id={tab.id}
          onClick={() => {
            activateTerminal(sessionId, tab.id);
            registry.focus(tab.id);
          }}
          onDoubleClick={() => void rename()}
        >
          <span className="k-ellipsis">{tab.title}</span>
          {tab.exited ? <span className="k-muted"> (exited)</span> : null}
          {recording ? <span className="k-term-rec-dot"> ●</span> : null}
          <button
            type="button"
            className="k-term-tab-close"
            aria-label={`Close ${tab.title}`}
            onClick={(e) => {
              e.stopPropagation();
              void closeTerminal(sessionId, tab.id);
            }}
          >
            <X size={12} />
          </button>
        </div>
      </ContextMenuTrigger>
      <ContextMenuContent>
        <ContextMenuItem onSelect={() => void rename()}>Rename…</ContextMenuItem>
        <ContextMenuItem onSelect={() => void restartTab(sessionId, tab)}>{tab.exited ? "Start a new shell" : "Restart shell"}</ContextMenuItem>
        <ContextMenuSeparator />
        <ContextMenuItem destructive onSelect={() => void closeTerminal(sessionId, tab.id)}>
          Close tab
        </ContextMenuItem>
      </ContextMenuContent>
    </ContextMenu>
  );
}

async function restartTab(sessionId: string, tab: TerminalTab): Promise<void> {
  if (!tab.exited) {
    const ok = await askConfirm({
      title: `Restart ${tab.title}?`,
      description: "The running shell is killed, and anything running inside it stops with it.",
      confirmLabel: "Restart",
      destructive: true,
    });
    if (!ok) return;
  }
  try {
    await restartTerminal(sessionId, tab.id);
  } catch (err) {
    toast.error("Could not restart the shell", { description: errorMessage(err) });
  }
}

export async function toggleRecording(entry: SessionEntry): Promise<void> {
  const active = entry.activeTerminalId;
  if (!active) return;
  const store = useSessionsStore.getState();
  const marked = store.sessions[entry.id]?.recordingTerminalId ?? null;
  if (marked === active) {
    store.setRecordingTerminal(entry.id, null);
    try {
      const saved = await stopAndSave(entry.id, active, recordingLabel(entry));
      toast(saved ? "Recording saved" : "Recording discarded");
    } catch (err) {
      toast.error("Could not save the recording", { description: errorMessage(err) });
    }
    return;
  }
  if (marked && entry.terminals.some((t) => t.id === marked)) {
    toast.error("Stop the current recording first");
    return;
  }
  startRecording(entry.id, active, registry.dimensions(active));
  store.setRecordingTerminal(entry.id, active);
  toast("Recording terminal output");
}

export function TerminalPane({ sessionId, entry }: { sessionId: string; entry: SessionEntry }) {
  const layout = entry.terminalLayout;
  const recordingTerminalId = entry.recordingTerminalId;
  const [find, setFind] = useState<{ open: boolean; token: number }>({ open: false, token: 0 });
  const live = entry.connectionState === "live";
  const activeId = entry.activeTerminalId;
  const activeTab = entry.terminals.find((t) => t.id === activeId);
  const showHistory = useHistoryDialogStore((s) => s.show);
  const openFind = useCallback(() => setFind((f) => ({ open: true, token: f.token + 1 })), []);

  useEffect(() => registry.preloadEmulator(), []);

  const newShell = () =>
    void openTerminal(sessionId).catch((err) => toast.error("Could not open a shell", { description: errorMessage(err) }));
  const split = (o: SplitOrientation) =>
    void splitTerminal(sessionId, o).catch((err) => toast.error("Could not split the terminal", { description: errorMessage(err) }));

  // The area's keys, on the window while the pane is shown.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const el = document.activeElement;
      const inTerminal = !!el?.closest(".xterm");
      const inOtherField = !inTerminal && !!el?.matches("input:not([data-find-field]), textarea, select, [contenteditable]");
      const action: PaneKeyAction | null = resolvePaneKey(e, { mac: mac(), inTerminal, inOtherField });
      if (!action) return;
      const id = useSessionsStore.getState().sessions[sessionId]?.activeTerminalId;
      e.preventDefault();
      e.stopPropagation();
      if (action === "find") openFind();
      else if (action === "history") {
        if (id) showHistory();
      } else if (!id) return;
      else if (action === "selectAll") registry.selectAll(id);
      else if (action === "copy") void copyText(registry.selection(id));
      else if (action === "paste") void pasteClipboard(id);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [sessionId, openFind, showHistory]);

  // A press on the pane's own surface (the tab strip's gaps, the status strip, a pane's margin) gives
  // the keys to the shell shown; the emulator and the controls take their presses themselves, and
  // menus and popovers (whose presses reach here through their portals) keep them.
  const keepKeysInShell = (e: MouseEvent<HTMLElement>) => {
    const id = useSessionsStore.getState().sessions[sessionId]?.activeTerminalId;
    if (e.button === 0 && id && e.currentTarget.contains(e.target as Node) && !allowsInteractiveMouse(e.target)) registry.focus(id);
  };

  const recordingHere = !!activeId && recordingTerminalId === activeId && isRecording(sessionId, activeId);

  return (
    <div className="k-term-pane" data-testid="terminal-pane" onMouseDown={keepKeysInShell}>
      <div className="k-term-header">
        <div className="k-term-tabs" role="tablist" aria-label="Terminals">
          {entry.terminals.map((t) => (
            <TabButton key={t.id} sessionId={sessionId} tab={t} active={t.id === activeId} recording={t.id === recordingTerminalId} />
          ))}
        </div>
        <div className="k-term-tools">
          <Tooltip content="New shell">
            <Button variant="ghost" size="icon-sm" aria-label="New shell" disabled={!live} onClick={newShell} data-testid="terminal-new">
              <Plus size={15} />
            </Button>
          </Tooltip>
          <Tooltip content="Split right">
            <Button variant="ghost" size="icon-sm" aria-label="Split right" disabled={!live || !activeId} onClick={() => split("horizontal")} data-testid="terminal-split-right">
              <Columns2 size={15} />
            </Button>
          </Tooltip>
          <Tooltip content="Split down">
            <Button variant="ghost" size="icon-sm" aria-label="Split down" disabled={!live || !activeId} onClick={() => split("vertical")} data-testid="terminal-split-down">
              <Rows2 size={15} />
            </Button>
          </Tooltip>
          <Tooltip content={recordingHere ? "Stop and save recording" : "Record terminal output"}>
            <Button
              variant="ghost"
              size="icon-sm"
              aria-label={recordingHere ? "Stop and save recording" : "Record terminal output"}
              disabled={!activeId}
              className={recordingHere ? "is-recording" : undefined}
              onClick={() => void toggleRecording(entry)}
              data-testid="terminal-record"
            >
              {recordingHere ? <CircleStop size={15} /> : <Circle size={15} />}
            </Button>
          </Tooltip>
          <Tooltip content="Ask Kavrin AI about this terminal">
            <Button
              variant="ghost"
              size="icon-sm"
              aria-label="Ask Kavrin AI about this terminal"
              disabled={!activeId}
              onClick={() => activeId && explainOnAgent(registry.selection(activeId) || registry.terminalTail(activeId, 200))}
              data-testid="terminal-ask-ai"
            >
              <Sparkles size={15} />
            </Button>
          </Tooltip>
          <BroadcastButton />
          <Tooltip content={`Command history (${historyHint()})`}>
            <Button variant="ghost" size="icon-sm" aria-label="Command history" disabled={!activeId} onClick={showHistory} data-testid="terminal-history">
              <History size={15} />
            </Button>
          </Tooltip>
          <Tooltip content={`Find in terminal (${chordHint("F")})`}>
            <Button variant="ghost" size="icon-sm" aria-label="Find in terminal" onClick={openFind} data-testid="terminal-find-open">
              <Search size={15} />
            </Button>
          </Tooltip>
        </div>
      </div>
      {find.open ? <FindBar terminalId={activeId} token={find.token} onClose={() => setFind((f) => ({ ...f, open: false }))} /> : null}
      <StatusStrip entry={entry} activeTab={activeTab} />
      <div className="k-term-body">
        {entry.terminals.length === 0 ? (
          <EmptyState
            title="No shell open"
            description="Every terminal in this session was closed."
            action={
              <Button variant="primary" onClick={newShell} disabled={!live}>
                Open a shell
              </Button>
            }
          />
        ) : layout ? (
          <LayoutView layout={layout} activeId={activeId} onActivate={(id) => activateTerminal(sessionId, id)} onFind={openFind} onHistory={showHistory} />
        ) : (
          entry.terminals.map((t) => (
            <TerminalSurface key={t.id} terminalId={t.id} active={t.id === activeId} hidden={t.id !== activeId} onFind={openFind} onHistory={showHistory} />
          ))
        )}
      </div>
      <HistoryDialog sessionId={sessionId} terminalId={activeId} />
    </div>
  );
}

function StatusStrip({ entry, activeTab }: { entry: SessionEntry; activeTab: TerminalTab | undefined }) {
  if (entry.connectionState === "reconnecting") {
    return (
      <div className="k-term-status" data-testid="terminal-status">
        <span>Connection lost. Waiting for the network — output stays in this terminal.</span>
        <Button size="sm" onClick={() => retryReconnect(entry.id)}>
          Retry now
        </Button>
        <Button size="sm" variant="ghost" onClick={() => giveUpReconnect(entry.id)}>
          Stop waiting
        </Button>
      </div>
    );
  }
  if (entry.connectionState === "offline") {
    return (
      <div className="k-term-status" data-testid="terminal-status">
        <span>Disconnected. Reconnect to continue under the existing output.</span>
        <Button size="sm" onClick={() => reconnectSession(entry.id)}>
          Reconnect
        </Button>
      </div>
    );
  }
  if (activeTab?.exited) {
    return (
      <div className="k-term-status" data-testid="terminal-status">
        <span>This shell exited. Its output stays until the tab is closed.</span>
        <Button size="sm" onClick={() => void restartTab(entry.id, activeTab)}>
          Start a new shell
        </Button>
        <Button size="sm" variant="ghost" onClick={() => void closeTerminal(entry.id, activeTab.id)}>
          Close tab
        </Button>
      </div>
    );
  }
  return null;
}
