// The command palette's entries, built afresh from their inputs in a fixed
// order, and the plain substring match over "label hint".

import type { ReactNode } from "react";

export interface Action {
  id: string;
  label: string;
  hint?: string;
  group: string;
  icon?: ReactNode;
  run: () => void | Promise<unknown>;
}

export interface PaletteServer {
  id: string;
  label: string;
  username: string;
  host: string;
}

export interface PaletteSnippet {
  id: string;
  name: string;
  command: string;
}

export interface PaletteDeployTarget {
  id: string;
  name: string;
  remotePath: string;
}

export interface PaletteInputs {
  servers: PaletteServer[];
  sessionActive: boolean;
  snippets: PaletteSnippet[];
  deployTargets: PaletteDeployTarget[];
  vaultLabel: string;
  dualPane: boolean;
  mac: boolean;
  importSources: { source: string; label: string; menuLabel: string }[];
}

export interface PaletteHandlers {
  openAgent: () => void;
  openLocal: () => void | Promise<unknown>;
  connect: (serverId: string) => void | Promise<unknown>;
  newTerminal: () => void;
  commandHistory: () => void;
  explainOutput: () => void;
  draftNginx: () => void;
  runSnippet: (snippetId: string) => void | Promise<unknown>;
  deploy: (targetId: string) => void | Promise<unknown>;
  newServer: () => void;
  importFrom: (source: string) => void;
  vault: () => void;
  toggleDualPane: () => void;
  settings: () => void;
  shortcuts: () => void;
  icon?: (id: string) => ReactNode;
}

export function buildPaletteEntries(i: PaletteInputs, h: PaletteHandlers): Action[] {
  const mod = i.mac ? "⌘" : "Ctrl+";
  const out: Action[] = [];
  const add = (a: Omit<Action, "icon">) => out.push({ ...a, icon: h.icon?.(a.id) });
  add({ id: "ai", label: "Kavrin AI", hint: "Operate the server with AI", group: "Session", run: h.openAgent });
  add({ id: "local", label: "This computer", hint: "Local shell, no SSH", group: "Connect", run: h.openLocal });
  for (const s of i.servers) {
    add({ id: `server:${s.id}`, label: s.label, hint: `${s.username}@${s.host}`, group: "Connect", run: () => h.connect(s.id) });
  }
  if (i.sessionActive) {
    add({ id: "new-terminal", label: "New terminal in this session", hint: `${mod}T`, group: "Session", run: h.newTerminal });
    add({ id: "history", label: "Command history", hint: i.mac ? "⌘⇧H" : "Ctrl+Shift+H", group: "Session", run: h.commandHistory });
    add({ id: "explain", label: "Explain terminal output", hint: "Kavrin AI", group: "Session", run: h.explainOutput });
    add({ id: "nginx", label: "Draft Nginx site block", hint: "AI assist", group: "Session", run: h.draftNginx });
    for (const s of i.snippets) {
      add({ id: `snippet:${s.id}`, label: s.name, hint: s.command, group: "Snippets", run: () => h.runSnippet(s.id) });
    }
    for (const t of i.deployTargets) {
      add({ id: `deploy:${t.id}`, label: `Deploy ${t.name}`, hint: t.remotePath, group: "Deploy", run: () => h.deploy(t.id) });
    }
  }
  add({ id: "add-server", label: "Add a server", group: "General", run: h.newServer });
  for (const src of i.importSources) {
    add({ id: `import-${src.source}`, label: `Import from ${src.label}`, hint: src.menuLabel, group: "General", run: () => h.importFrom(src.source) });
  }
  add({ id: "vault", label: i.vaultLabel, group: "General", run: h.vault });
  add({
    id: "dual-pane",
    label: i.dualPane ? "Hide the local file pane" : "Show the local file pane",
    group: "General",
    run: h.toggleDualPane,
  });
  add({ id: "settings", label: "Open settings", hint: `${mod},`, group: "General", run: h.settings });
  add({ id: "shortcuts", label: "Keyboard shortcuts", hint: "?", group: "General", run: h.shortcuts });
  return out;
}

export function filterEntries(entries: Action[], query: string): Action[] {
  const q = query.trim().toLowerCase();
  if (!q) return entries;
  return entries.filter((e) => `${e.label} ${e.hint ?? ""}`.toLowerCase().includes(q));
}

/** Whether a group heading goes above the entry at `index` of the shown list. */
export function startsGroup(shown: Action[], index: number): boolean {
  return index === 0 || shown[index - 1].group !== shown[index].group;
}

export function vaultEntryLabel(level: string, initialised: boolean, unlocked: boolean): string {
  if (!initialised || level === "off") return "Enable vault protection";
  return unlocked ? "Lock the vault" : "Unlock the vault";
}
