// The shell history of a session: the host's history file merged with the commands typed here,
// filtered as the user types; Enter or a click inserts, Ctrl/Cmd+Enter or a double-click runs.

import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { EmptyState, Input, Spinner } from "@/components/ui/controls";
import { errorMessage } from "@/lib/ipc";
import { isMacOS } from "@/lib/platform";
import type { ShellHistory } from "@/types/ipc";
import { sendToTerminal } from "./actions";
import {
  commandsTypedInSession,
  filterHistory,
  historyDescription,
  historyTitle,
  mergeHistory,
  queryWords,
  shellHistory,
  useHistoryDialogStore,
  visibleRows,
} from "./history";
import * as registry from "./registry";

function highlight(text: string, words: string[]): ReactNode {
  if (!words.length) return text;
  const lower = text.toLowerCase();
  const marks = new Array<boolean>(text.length).fill(false);
  for (const w of words) {
    for (let at = lower.indexOf(w); at >= 0; at = lower.indexOf(w, at + 1)) marks.fill(true, at, at + w.length);
  }
  const out: ReactNode[] = [];
  let i = 0;
  while (i < text.length) {
    let j = i;
    while (j < text.length && marks[j] === marks[i]) j++;
    out.push(marks[i] ? <mark key={i}>{text.slice(i, j)}</mark> : text.slice(i, j));
    i = j;
  }
  return out;
}

function choose(sessionId: string, terminalId: string | null, command: string, run: boolean): void {
  if (!terminalId || !command) return;
  useHistoryDialogStore.getState().close();
  requestAnimationFrame(() => {
    if (run) {
      sendToTerminal(sessionId, terminalId, `\u0015${command}`, true);
    } else {
      registry.paste(terminalId, command);
      registry.focus(terminalId);
    }
  });
}

function HistoryBody({ sessionId, terminalId }: { sessionId: string; terminalId: string | null }) {
  const [typed] = useState(() => commandsTypedInSession(sessionId));
  const [result, setResult] = useState<ShellHistory | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(-1);
  const listRef = useRef<HTMLOListElement>(null);

  useEffect(() => {
    let live = true;
    shellHistory(sessionId).then(
      (h) => live && setResult(h),
      (err) => {
        if (!live) return;
        setResult({ source: "unknown", path: "", commands: [] });
        setError(errorMessage(err));
      },
    );
    return () => {
      live = false;
    };
  }, [sessionId]);

  const merged = useMemo(() => mergeHistory(result?.commands ?? [], typed), [result, typed]);
  const filtered = useMemo(() => filterHistory(merged, query), [merged, query]);
  const rows = useMemo(() => visibleRows(filtered), [filtered]);
  const words = useMemo(() => queryWords(query), [query]);

  // The newest row is selected at first and after each change of the query.
  useEffect(() => setSelected(rows.length - 1), [rows]);
  useEffect(() => {
    listRef.current?.querySelector(`[data-index="${selected}"]`)?.scrollIntoView({ block: "nearest" });
  }, [selected]);

  const pick = (i: number, run: boolean) => {
    const row = rows[i];
    if (row) choose(sessionId, terminalId, row.command, run);
  };

  const title = historyTitle(result ? result.source : null);
  const description = result ? historyDescription(error, result.path, merged.length) : "";
  const mod = isMacOS() ? "⌘" : "Ctrl+";

  return (
    <DialogContent
      title={title}
      description={description || undefined}
      width="lg"
      testId="history-dialog"
      footer={<span className="k-muted k-small">{`Enter inserts · ${mod}Enter or double-click runs · Esc closes`}</span>}
    >
      <Input
        data-autofocus
        data-testid="history-search"
        placeholder="Search commands…"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown" || e.key === "ArrowUp") {
            e.preventDefault();
            const step = e.key === "ArrowDown" ? 1 : -1;
            setSelected((s) => Math.min(Math.max(s + step, 0), rows.length - 1));
          } else if (e.key === "Enter") {
            e.preventDefault();
            pick(selected, e.metaKey || e.ctrlKey);
          }
        }}
      />
      <div className="k-history-body">
        {!result ? (
          <div className="k-history-loading">
            <Spinner />
          </div>
        ) : rows.length === 0 ? (
          merged.length === 0 ? (
            <EmptyState title="No history yet" description="The history file is empty. Commands you run here will show up." />
          ) : (
            <EmptyState title="Nothing matched" description={`No commands contain “${query.trim()}”.`} />
          )
        ) : (
          <ol className="k-history-list" aria-label="Command history" ref={listRef} data-testid="history-list">
            {rows.map((r, i) => (
              <li
                key={r.number}
                data-index={i}
                className={i === selected ? "is-selected" : undefined}
                aria-selected={i === selected}
                onMouseEnter={() => setSelected(i)}
                onClick={() => pick(i, false)}
                onDoubleClick={() => pick(i, true)}
              >
                <span className="k-history-number">{r.number}</span>
                <span className="k-history-command">{highlight(r.command, words)}</span>
              </li>
            ))}
          </ol>
        )}
      </div>
    </DialogContent>
  );
}

export function HistoryDialog({ sessionId, terminalId }: { sessionId: string; terminalId: string | null }) {
  const open = useHistoryDialogStore((s) => s.open);
  const setOpen = useHistoryDialogStore((s) => s.setOpen);
  return (
    <Dialog open={open} onOpenChange={setOpen}>
      {/* Mounted only while open: every opening reads the file again and copies the typed list afresh. */}
      {open ? <HistoryBody key={sessionId} sessionId={sessionId} terminalId={terminalId} /> : null}
    </Dialog>
  );
}
