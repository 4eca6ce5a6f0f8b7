// The agent panel: the active chat, its turns through the agent loop, tool calls as cards, the chat
// history and the attachments of the next turn.

import { memo, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { ArrowUp, ChevronDown, File, Folder, History, Paperclip, Pencil, Plus, Sparkles, Square, Trash2, X } from "lucide-react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dropdown, DropdownContent, DropdownItem, DropdownLabel, DropdownSeparator, DropdownTrigger, Placeholder, Spinner, Tooltip } from "@/components/ui/controls";
import { openFileDialog } from "@/lib/shell";
import { isMacOS } from "@/lib/platform";
import { useAuthStore } from "@/features/account/persisted";
import { useCloudStore, cloudBannerKind, noteCloudError, noteCloudSuccess } from "@/features/sync/reachability";
import { RemoteFolderPicker } from "@/features/deploy/RemoteFolderPicker";
import { useSessionFilesStore } from "@/features/files/sessionFiles";
import { askConfirm, askPrompt } from "@/stores/prompts";
import { useHydrated } from "@/stores/persist";
import { useSessionsStore } from "@/stores/sessions";
import { bindAgentSender, useAiAssistStore } from "./assist";
import { ChatMarkdown } from "./ChatMarkdown";
import { chatsForAccount, createChat, deleteChat, newChat, renameChat, setActive } from "./chats";
import { fetchAiQuota } from "./cloud";
import { useAiChatsStore } from "./persisted";
import { ToolCard } from "./ToolCard";
import { checkCanSend, runPanelTurn } from "./turn";
import type { AiChat, AiChatAttachment, AiQuota, ChatLine } from "./types";
import "./assistant.css";

const QUICK: { label: string; text?: string; action?: "folder" | "deploy" }[] = [
  { label: "Inspect server", text: "Inspect this server: disk, services, Docker, Nginx, failed units, and anything unhealthy." },
  { label: "Work on folder", action: "folder" },
  { label: "Docker", text: "List Docker containers and tell me what is running or failing." },
  { label: "Nginx", text: "List Nginx sites and their status. Flag anything disabled or broken." },
  { label: "Logs", text: "Show recent logs for the main services and any failing systemd units." },
  { label: "Processes", text: "Show the top processes by CPU and memory." },
  { label: "Deploy folder", action: "deploy" },
];
const DEPLOY_TEXT =
  "I attached a local project folder. Inspect it, deploy it to this server, and set up whatever the stack needs (runtime, systemd, Nginx, HTTPS if I give a domain).";

const lastSegment = (p: string) => p.replace(/[/\\]+$/, "").split(/[/\\]/).pop() || p;
const single = (v: string | string[] | null) => (Array.isArray(v) ? v[0] : v) ?? null;

export function sinceText(ms: number, now = Date.now()): string {
  const d = now - ms;
  if (d < 60_000) return "just now";
  if (d < 3_600_000) return `${Math.floor(d / 60_000)}m`;
  if (d < 86_400_000) return `${Math.floor(d / 3_600_000)}h`;
  return new Date(ms).toLocaleDateString();
}

// Memoised: a turn changes one line at a time, and the others (cards, markdown) are not drawn again.
const ChatLineView = memo(function ChatLineView({ line }: { line: ChatLine }) {
  const [open, setOpen] = useState(false);
  if (line.role === "user") return <div className="k-ai-user" data-testid="ai-line-user">{line.text}</div>;
  if (line.role === "assistant")
    return (
      <div className="k-ai-assistant" data-testid="ai-line-assistant">
        <ChatMarkdown text={line.text} />
      </div>
    );
  if (line.role === "error") return <div className="k-ai-error" data-testid="ai-line-error">{line.text}</div>;
  if (line.role === "thinking")
    return (
      <div className="k-ai-thinking">
        <button type="button" className="k-ai-thinking-toggle" disabled={!line.text} onClick={() => setOpen((v) => !v)} aria-expanded={open}>
          <ChevronDown size={12} className={open ? "" : "k-rot-neg90"} /> Thinking…
        </button>
        {open ? <ChatMarkdown text={line.text} /> : null}
      </div>
    );
  return <ToolCard line={line} />;
});

export function AiAgentPanel() {
  const loaded = useHydrated(useAiChatsStore);
  const { chats, order, activeId } = useAiChatsStore();
  const user = useAuthStore((s) => s.user);
  const signedIn = useAuthStore((s) => !!s.tokens);
  const cloud = useCloudStore();
  const pause = cloudBannerKind(signedIn, cloud.browserOnline, cloud.reachable);
  const session = useSessionsStore((s) => (s.activeSessionId ? s.sessions[s.activeSessionId] : undefined));
  const remotePath = useSessionFilesStore((s) => (session ? s.bySession[session.id]?.currentPath : "") ?? "");
  const accountId = typeof user?.id === "string" ? user.id : "";
  const closeAgent = useAiAssistStore((s) => s.closeAgent);

  const [draft, setDraft] = useState("");
  const [chips, setChips] = useState<AiChatAttachment[]>([]);
  const [working, setWorking] = useState<string | null>(null);
  const [attachOpen, setAttachOpen] = useState(false);
  const [picker, setPicker] = useState<"attach" | "task" | null>(null);
  const [quota, setQuota] = useState<AiQuota | null>(null);
  const abortRef = useRef<AbortController | null>(null);
  const listRef = useRef<HTMLDivElement | null>(null);
  const composerRef = useRef<HTMLDivElement | null>(null);
  const busy = working !== null;

  const active = activeId ? (chats[activeId] as unknown as AiChat | undefined) : undefined;
  const lines = useMemo(() => (active?.lines ?? []) as ChatLine[], [active]);
  const history = chatsForAccount(chats, order, accountId);

  // The account's chat: the active one when it is this account's, else its first empty one, else a new one.
  useEffect(() => {
    if (!loaded) return;
    const s = useAiChatsStore.getState();
    const a = s.activeId ? s.chats[s.activeId] : undefined;
    if (a && a.deletedAt === null && (!accountId || a.accountId === accountId)) return;
    const empty = chatsForAccount(s.chats, s.order, accountId).find((c) => c.lines.length === 0);
    if (empty) setActive(empty.id);
    else createChat();
  }, [loaded, accountId]);

  const refreshQuota = useCallback(() => {
    if (!useAuthStore.getState().tokens) return;
    fetchAiQuota().then(
      (q) => {
        setQuota(q);
        noteCloudSuccess();
      },
      noteCloudError,
    );
  }, []);
  useEffect(() => {
    const q = (user?.aiQuota ?? null) as AiQuota | null;
    if (q) setQuota(q);
    if (loaded && signedIn) refreshQuota();
    // The user record changes when the quota is stored; only a new account asks again.
  }, [loaded, signedIn, accountId, refreshQuota]); // eslint-disable-line react-hooks/exhaustive-deps

  // A turn in flight ends with the panel.
  useEffect(() => () => abortRef.current?.abort(), []);

  useEffect(() => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [lines, working]);

  const send = useCallback(
    (preset?: string, extra: AiChatAttachment[] = []) => {
      const fromDraft = preset === undefined;
      const text = (preset ?? draft).trim();
      if (!text || abortRef.current) return;
      if (!checkCanSend()) return;
      const attachments = [...chips, ...extra.filter((x) => !chips.some((c) => c.path === x.path && c.where === x.where))];
      if (fromDraft) setDraft("");
      setChips([]);
      setAttachOpen(false);
      const ctrl = new AbortController();
      abortRef.current = ctrl;
      void runPanelTurn(text, attachments, ctrl.signal, { setWorking, onQuota: () => setQuota((useAuthStore.getState().user?.aiQuota as AiQuota) ?? null) }).finally(() => {
        if (abortRef.current === ctrl) abortRef.current = null;
      });
    },
    [draft, chips],
  );

  const sendRef = useRef(send);
  sendRef.current = send;
  useEffect(() => {
    bindAgentSender((text, attachments) => sendRef.current(text, attachments));
    return () => bindAgentSender(null);
  }, []);

  const addChip = (a: AiChatAttachment) => setChips((cs) => (cs.some((c) => c.path === a.path && c.where === a.where) ? cs : [...cs, a]));
  const needSession = () => {
    if (session) return true;
    toast.error("Connect to a server first");
    return false;
  };

  const quick = async (q: (typeof QUICK)[number]) => {
    if (q.text) return send(q.text);
    if (q.action === "folder") {
      if (needSession()) setPicker("task");
      return;
    }
    const folder = single(await openFileDialog({ title: "Choose a folder", directory: true }));
    if (folder) send(DEPLOY_TEXT, [{ path: folder, kind: "folder", where: "local" }]);
  };

  const picked = async (path: string) => {
    const mode = picker;
    setPicker(null);
    if (mode === "attach") return addChip({ path, kind: "folder", where: "remote" });
    const task = await askPrompt({
      title: "Work on this folder",
      description: path,
      label: "What should I do?",
      placeholder: "Fix the bug, explain the stack, restart the service…",
      confirmLabel: "Start",
    });
    if (task?.trim()) send(task, [{ path, kind: "folder", where: "remote" }]);
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey && (isMacOS() ? e.metaKey : e.ctrlKey)) {
      e.preventDefault();
      send();
    }
  };

  // The attach options close when the pointer goes down outside the composer.
  useEffect(() => {
    if (!attachOpen) return;
    const down = (e: PointerEvent) => {
      if (composerRef.current && !composerRef.current.contains(e.target as Node)) setAttachOpen(false);
    };
    document.addEventListener("pointerdown", down);
    return () => document.removeEventListener("pointerdown", down);
  }, [attachOpen]);

  const rename = async (c: AiChat) => {
    const title = await askPrompt({ title: "Rename chat", description: "Shown in the history list.", label: "Title", defaultValue: c.title, confirmLabel: "Save" });
    if (title !== undefined) renameChat(c.id, title);
  };
  const remove = async (c: AiChat) => {
    if (!(await askConfirm({ title: "Delete this chat?", description: c.title, destructive: true }))) return;
    deleteChat(c.id);
    if (!useAiChatsStore.getState().activeId) createChat();
  };

  const quotaLine = quota ? `${quota.remaining.toLocaleString()} / ${quota.limit.toLocaleString()} tokens` : signedIn ? "Cloud AI" : "Sign in to use AI";
  const placeholder = !signedIn ? "Sign in first" : pause === "offline" ? "You're offline — AI is paused" : pause === "unreachable" ? "Cloud is unreachable — AI is paused" : "Ask anything about this server…";
  const disabled = !signedIn || busy || pause !== null;

  return (
    <div className="k-ai-panel" data-testid="ai-panel">
      <header className="k-ai-head">
        <Sparkles size={16} className="k-ai-spark" />
        <div className="k-ai-head-text">
          <div className="k-ai-title" data-testid="ai-title">{active?.title ?? "Kavrin AI"}</div>
          <div className="k-ai-sub" data-testid="ai-quota">
            {quotaLine}
            {session ? ` · ${session.label}` : ""}
          </div>
        </div>
        <Tooltip content="New chat">
          <Button size="icon-sm" variant="ghost" aria-label="New chat" disabled={busy} onClick={() => newChat()}>
            <Plus size={14} />
          </Button>
        </Tooltip>
        <Dropdown>
          <DropdownTrigger asChild>
            <Button size="icon-sm" variant="ghost" aria-label="Chat history" disabled={busy}>
              <History size={14} />
            </Button>
          </DropdownTrigger>
          <DropdownContent>
            <DropdownLabel>Chats on this device</DropdownLabel>
            {history.length === 0 ? <DropdownItem disabled>No saved chats yet.</DropdownItem> : null}
            {history.map((c) => (
              <div key={c.id} className="k-ai-history-row">
                <DropdownItem onSelect={() => setActive(c.id)}>
                  <span className="k-ai-history-title">{c.id === activeId ? `· ${c.title}` : c.title}</span>
                  <span className="k-ai-history-time">{sinceText(c.updatedAt)}</span>
                </DropdownItem>
                <button type="button" className="k-ai-history-act" aria-label={`Rename ${c.title}`} onClick={() => void rename(c)}>
                  <Pencil size={12} />
                </button>
                <button type="button" className="k-ai-history-act" aria-label={`Delete ${c.title}`} onClick={() => void remove(c)}>
                  <Trash2 size={12} />
                </button>
              </div>
            ))}
            <DropdownSeparator />
            <DropdownItem onSelect={() => newChat()}>New chat</DropdownItem>
          </DropdownContent>
        </Dropdown>
        <Tooltip content="Close AI">
          <Button size="icon-sm" variant="ghost" aria-label="Close AI" onClick={closeAgent}>
            <X size={14} />
          </Button>
        </Tooltip>
      </header>

      <div className="k-ai-body" ref={listRef} data-testid="ai-body">
        {!loaded ? (
          <Placeholder rows={5} />
        ) : lines.length === 0 ? (
          <div className="k-ai-empty" data-testid="ai-empty">
            <h3>Ask about this server</h3>
            <p>
              I can see the connected session, the visible terminal, and recent commands. Ask me to inspect, fix, or deploy. What you send, and what the tools read,
              goes to Kavrin AI in the cloud; chats sync to your account sealed with your vault key.
            </p>
            {pause === "offline" ? <p className="k-ai-paused">You&apos;re offline — AI is paused until the network is back.</p> : null}
            {pause === "unreachable" ? <p className="k-ai-paused">Kavrin Cloud is unreachable — AI is paused.</p> : null}
            <div className="k-ai-quick">
              {QUICK.map((q) => (
                <button key={q.label} type="button" className="k-ai-quick-btn" disabled={disabled} onClick={() => void quick(q)}>
                  {q.label}
                </button>
              ))}
            </div>
          </div>
        ) : (
          lines.map((l, i) => <ChatLineView key={i} line={l} />)
        )}
        {busy ? (
          <div className="k-ai-working" data-testid="ai-working">
            <Spinner size={12} /> {working || "Thinking…"}
          </div>
        ) : null}
      </div>

      <div className="k-ai-composer" ref={composerRef}>
        {chips.length > 0 ? (
          <div className="k-ai-chips">
            {chips.map((c) => (
              <span key={`${c.where}:${c.path}`} className="k-ai-chip" data-testid="ai-chip">
                {c.kind === "folder" ? <Folder size={12} /> : <File size={12} />}
                {c.where === "remote" ? "server: " : ""}
                {lastSegment(c.path)}
                <button type="button" aria-label={`Remove ${c.path}`} onClick={() => setChips((cs) => cs.filter((x) => x !== c))}>
                  <X size={10} />
                </button>
              </span>
            ))}
          </div>
        ) : null}
        <textarea
          className="k-ai-input"
          data-testid="ai-input"
          value={draft}
          placeholder={placeholder}
          disabled={disabled}
          rows={1}
          onChange={(e) => {
            setDraft(e.target.value);
            e.target.style.height = "auto";
            e.target.style.height = `${Math.min(144, e.target.scrollHeight)}px`;
          }}
          onKeyDown={onKey}
        />
        <div className="k-ai-composer-row">
          <Button size="sm" variant="ghost" onClick={() => setAttachOpen((v) => !v)} aria-expanded={attachOpen}>
            <Paperclip size={13} /> Attach
          </Button>
          {attachOpen ? (
            <div className="k-ai-attach">
              <Button size="sm" variant="ghost" onClick={() => needSession() && (setAttachOpen(false), setPicker("attach"))}>
                Attach a folder on the server
              </Button>
              <Button
                size="sm"
                variant="ghost"
                onClick={async () => {
                  const f = single(await openFileDialog({ title: "Choose a folder", directory: true }));
                  if (f) addChip({ path: f, kind: "folder", where: "local" });
                }}
              >
                Attach a local folder
              </Button>
              <Button
                size="sm"
                variant="ghost"
                onClick={async () => {
                  const picked = await openFileDialog({ title: "Choose files", multiple: true });
                  for (const p of picked === null ? [] : Array.isArray(picked) ? picked : [picked]) addChip({ path: p, kind: "file", where: "local" });
                }}
              >
                Attach local files
              </Button>
            </div>
          ) : null}
          <span className="k-ai-grow" />
          {busy ? (
            <Button size="icon-sm" variant="secondary" className="k-ai-round" aria-label="Stop" data-testid="ai-stop" onClick={() => abortRef.current?.abort()}>
              <Square size={12} />
            </Button>
          ) : (
            <Tooltip content={`Send — ${isMacOS() ? "⌘↩" : "Ctrl+Enter"}`}>
              <Button size="icon-sm" variant="primary" className="k-ai-round" aria-label="Send" data-testid="ai-send" disabled={!signedIn || pause !== null || !draft.trim()} onClick={() => send()}>
                <ArrowUp size={14} />
              </Button>
            </Tooltip>
          )}
        </div>
      </div>
      {session && picker ? (
        <RemoteFolderPicker
          sessionId={session.id}
          initialPath={remotePath || "/"}
          open
          onOpenChange={(o) => !o && setPicker(null)}
          onSelect={(p) => void picked(p)}
          title="Choose a folder on the server"
          description="Kavrin AI will work in this directory."
        />
      ) : null}
    </div>
  );
}
