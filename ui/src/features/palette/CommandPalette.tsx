// The command palette: one input, the entries of entries.ts filtered as the
// user types, a cursor moved by the arrows and the pointer, Enter or a click
// to run. The palette closes before the chosen action starts.

import { getDeployTarget } from "@/features/deploy/model";
import { openAiAssist } from "@/features/assistant/assist";
import { selection, terminalTail } from "@/features/terminal/registry";
import { startTargetDeploy } from "@/features/deploy/startDeploy";
import { ensureSudoPasswordForSession } from "@/features/services/sudoPassword";
import { Dialog as D } from "radix-ui";
import {
  Bot,
  Code2,
  FileCode,
  History,
  KeyRound,
  Keyboard,
  Laptop,
  PanelLeft,
  Plus,
  Rocket,
  Server,
  Settings,
  Sparkles,
  SquareTerminal,
  Upload,
} from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { cn } from "@/lib/cn";
import { errorMessage } from "@/lib/ipc";
import { isMacOS } from "@/lib/platform";
import { useSessionsStore } from "@/stores/sessions";
import { useSettingsStore } from "@/stores/settings";
import { IMPORT_SOURCE_OPTIONS } from "@/features/import/sessionImport";
import { openLocalSession } from "@/features/connection/connect";
import { isLive, liveServer, liveServers, useInventoryStore } from "@/features/inventory/store";
import { startConnect } from "@/features/inventory/ServersPanel";
import { useVaultStore, vault } from "@/features/vault";
import type { SessionImportSource } from "@/types/ipc";
import { liveSnippets } from "@/features/snippets/model";
import { runSnippet } from "@/features/snippets/run";
import { buildPaletteEntries, filterEntries, startsGroup, vaultEntryLabel, type Action } from "./entries";
import "./palette.css";

export interface CommandPaletteProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onNewServer: () => void;
  onImport: (source: SessionImportSource) => void;
  onOpenSettings: () => void;
  onOpenVault: () => void;
  onOpenShortcuts: () => void;
  onOpenAgent: () => void;
  onNewTerminal: () => void;
}

function icon(id: string): ReactNode {
  const kind = id.startsWith("import-") ? "import" : id.split(":")[0];
  const icons: Record<string, ReactNode> = {
    ai: <Bot size={15} />,
    local: <Laptop size={15} />,
    server: <Server size={15} />,
    "new-terminal": <SquareTerminal size={15} />,
    history: <History size={15} />,
    explain: <Sparkles size={15} />,
    nginx: <FileCode size={15} />,
    snippet: <Code2 size={15} />,
    deploy: <Rocket size={15} />,
    "add-server": <Plus size={15} />,
    import: <Upload size={15} />,
    vault: <KeyRound size={15} />,
    "dual-pane": <PanelLeft size={15} />,
    settings: <Settings size={15} />,
    shortcuts: <Keyboard size={15} />,
  };
  return icons[kind] ?? null;
}

const notInThisBuild = (what: string) => () => {
  toast(`${what} is not available in this build yet.`);
};

export function CommandPalette(props: CommandPaletteProps) {
  const { open, onOpenChange } = props;
  const [query, setQuery] = useState("");
  const [cursor, setCursor] = useState(0);
  const listRef = useRef<HTMLDivElement>(null);

  // Closed, the palette lists nothing, so it does not follow the inventory: a sync replaces thousands of
  // records, and listing them all again for each of its writes kept the page busy for nothing.
  const servers = useInventoryStore((s) => (open ? s.servers : null));
  const snippets = useInventoryStore((s) => (open ? s.snippets : null));
  const deployTargets = useInventoryStore((s) => (open ? s.deployTargets : null));
  const activeEntry = useSessionsStore((s) => (s.activeSessionId ? s.sessions[s.activeSessionId] : undefined));
  const dualPane = useSettingsStore((s) => s.dualPane);
  useVaultStore();
  const vaultLabel = vaultEntryLabel(vault.protectionLevel(), vault.isInitialised(), vault.isUnlocked());

  const entries = useMemo(() => {
    if (!servers || !snippets || !deployTargets) return [];
    const inventory = { ...useInventoryStore.getState(), servers, snippets, deployTargets };
    const profileId = activeEntry?.snapshot.profileId ?? null;
    const targets = Object.values(inventory.deployTargets)
      .filter((t) => isLive(t) && profileId !== null && t.server === profileId)
      .map((t) => ({ id: t.id, name: String(t.name ?? ""), remotePath: String(t.remotePath ?? "") }));
    return buildPaletteEntries(
      {
        servers: liveServers(inventory).map((s) => ({ id: s.id, label: s.label, username: s.username, host: s.host })),
        sessionActive: !!activeEntry,
        snippets: liveSnippets(inventory),
        deployTargets: targets,
        vaultLabel,
        dualPane,
        mac: isMacOS(),
        importSources: IMPORT_SOURCE_OPTIONS,
      },
      {
        openAgent: props.onOpenAgent,
        openLocal: () =>
          openLocalSession().catch((err) => toast.error("Could not open a local terminal", { description: errorMessage(err) })),
        connect: (id) => {
          const profile = liveServer(id);
          return profile ? startConnect(profile) : undefined;
        },
        newTerminal: props.onNewTerminal,
        commandHistory: () => {
          const id = useSessionsStore.getState().activeSessionId;
          if (id) useSessionsStore.getState().setView(id, "terminal");
          notInThisBuild("Command history")();
        },
        explainOutput: () => {
          const entry = activeEntry && useSessionsStore.getState().sessions[activeEntry.id];
          const t = entry?.activeTerminalId;
          openAiAssist({ mode: "explain", context: t ? selection(t) || terminalTail(t, 200) : "" });
        },
        draftNginx: () => openAiAssist({ mode: "nginx", context: "" }),
        runSnippet: (id) => {
          const s = liveSnippets().find((x) => x.id === id);
          return s ? runSnippet(s) : undefined;
        },
        deploy: (id) => {
          const sessionId = useSessionsStore.getState().activeSessionId;
          const target = getDeployTarget(id);
          if (!sessionId || !target) return undefined;
          return startTargetDeploy(sessionId, target, ensureSudoPasswordForSession).catch((err) =>
            toast.error(`Could not deploy ${target.name}`, { description: errorMessage(err) }),
          );
        },
        newServer: props.onNewServer,
        importFrom: (source) => props.onImport(source as SessionImportSource),
        vault: () => {
          if (vault.protectionLevel() !== "off" && vault.isUnlocked()) vault.lock();
          else props.onOpenVault();
        },
        toggleDualPane: () => useSettingsStore.getState().set("dualPane", !useSettingsStore.getState().dualPane),
        settings: props.onOpenSettings,
        shortcuts: props.onOpenShortcuts,
        icon,
      },
    );
    // The handlers come from the shell and do not change what is listed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [servers, snippets, deployTargets, activeEntry, dualPane, vaultLabel]);

  const shown = useMemo(() => filterEntries(entries, query), [entries, query]);
  const at = Math.min(cursor, Math.max(0, shown.length - 1));

  useEffect(() => {
    listRef.current?.querySelector<HTMLElement>(`[data-index="${at}"]`)?.scrollIntoView({ block: "nearest" });
  }, [at]);

  const close = () => {
    setQuery("");
    setCursor(0);
    onOpenChange(false);
  };

  const choose = (a: Action | undefined) => {
    if (!a) return;
    close();
    try {
      void Promise.resolve(a.run()).catch((err) => console.error("palette action failed", err));
    } catch (err) {
      console.error("palette action failed", err);
    }
  };

  return (
    <D.Root
      open={open}
      onOpenChange={(o) => {
        if (o) onOpenChange(true);
        else close();
      }}
    >
      <D.Portal>
        <D.Overlay className="k-dialog-overlay" />
        <D.Content className="k-palette" data-testid="palette-dialog" aria-describedby={undefined}>
          <D.Title className="k-sr-only">Command palette</D.Title>
          <input
            className="k-palette-input"
            autoFocus
            placeholder="Connect, run a snippet, change a setting…"
            value={query}
            data-testid="palette-input"
            onChange={(e) => {
              setQuery(e.target.value);
              setCursor(0);
            }}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown") {
                e.preventDefault();
                setCursor(Math.min(at + 1, Math.max(0, shown.length - 1)));
              } else if (e.key === "ArrowUp") {
                e.preventDefault();
                setCursor(Math.max(at - 1, 0));
              } else if (e.key === "Enter") {
                e.preventDefault();
                choose(shown[at]);
              }
            }}
          />
          <div className="k-palette-list" ref={listRef} role="listbox" aria-label="Actions">
            {shown.length === 0 ? <div className="k-palette-empty">Nothing matches.</div> : null}
            {shown.map((a, i) => (
              <div key={a.id}>
                {startsGroup(shown, i) ? <div className="k-palette-group">{a.group}</div> : null}
                <div
                  role="option"
                  aria-selected={i === at}
                  data-index={i}
                  data-testid={`palette-entry-${a.id}`}
                  className={cn("k-palette-entry", i === at && "k-selected")}
                  onMouseMove={() => i !== at && setCursor(i)}
                  onClick={() => choose(a)}
                >
                  <span className="k-palette-icon">{a.icon}</span>
                  <span className="k-palette-label">{a.label}</span>
                  {a.hint ? <span className="k-palette-hint">{a.hint}</span> : null}
                </div>
              </div>
            ))}
          </div>
        </D.Content>
      </D.Portal>
    </D.Root>
  );
}
