// A tool call in the chat: a header with what ran and how it ended, and a body that opens onto the
// command's output, the file, the JSON or the diff of a write.

import { useState, type ReactNode } from "react";
import { Braces, ChevronDown, ChevronRight, FilePen, FileText, Terminal } from "lucide-react";
import { Spinner } from "@/components/ui/controls";
import { cn } from "@/lib/cn";
import { isObj } from "@/lib/guards";
import type { DiffRow } from "./diff";
import type { ToolPreview } from "./preview";
import type { ChatLine, StoredPreview, ToolStatus } from "./types";
import "./chatContent.css";

const CLIP_MARK = "…(truncated)";
const KINDS = new Set(["command", "diff", "file", "json", "text"]);

/** A stored preview may come from another device or version: keep only fields of the right type. */
export function readPreview(p: StoredPreview | undefined): ToolPreview | null {
  if (!isObj(p) || typeof p.kind !== "string" || !KINDS.has(p.kind)) return null;
  const str = (v: unknown) => (typeof v === "string" ? v : undefined);
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
  return {
    kind: p.kind as ToolPreview["kind"],
    title: str(p.title) ?? "",
    path: str(p.path),
    subtitle: str(p.subtitle),
    command: str(p.command),
    stdout: str(p.stdout),
    stderr: str(p.stderr),
    exitCode: num(p.exitCode) ?? null,
    content: str(p.content),
    diff: Array.isArray(p.diff) ? (p.diff.filter((r) => isObj(r) && typeof r.type === "string") as DiffRow[]) : undefined,
    added: num(p.added),
    removed: num(p.removed),
    truncated: p.truncated === true,
  };
}

const lineCount = (s: string) => (s === "" ? 0 : s.split("\n").length);

function canOpen(p: ToolPreview): boolean {
  if (p.kind === "diff") return (p.diff?.length ?? 0) > 0;
  if (p.kind === "command") return true;
  return !!p.content;
}

function opensAtFirst(p: ToolPreview, status: ToolStatus | undefined): boolean {
  if (status === "running") return p.kind === "command" || p.kind === "diff";
  if (status === "error") return true;
  switch (p.kind) {
    case "diff":
      return true;
    case "command":
      return lineCount(p.stdout ?? "") + lineCount(p.stderr ?? "") <= 32;
    case "file":
    case "json":
      return lineCount(p.content ?? "") <= 24;
    default:
      return (p.content ?? "").length < 400;
  }
}

export function StatusMark({ status }: { status: ToolStatus | undefined }) {
  if (status === "running") return <Spinner size={12} className="k-tool-mark" />;
  if (status === "ok") return <span className="k-tool-mark k-tool-ok">✓</span>;
  if (status === "error") return <span className="k-tool-mark k-tool-error">✕</span>;
  if (status === "declined") return <span className="k-tool-mark k-tool-faint">–</span>;
  return <span className="k-tool-mark k-tool-faint">→</span>;
}

const KIND_ICON: Record<ToolPreview["kind"], ReactNode> = {
  command: <Terminal size={13} aria-hidden />,
  diff: <FilePen size={13} aria-hidden />,
  json: <Braces size={13} aria-hidden />,
  file: <FileText size={13} aria-hidden />,
  text: <FileText size={13} aria-hidden />,
};

function DiffBody({ p }: { p: ToolPreview }) {
  return (
    <div className="k-tool-diff k-mono" data-testid="tool-diff">
      {(p.diff ?? []).map((r, k) =>
        r.type === "skip" ? (
          <div key={k} className="k-tool-diff-skip">
            ··· {r.count} unchanged line{r.count === 1 ? "" : "s"}
          </div>
        ) : (
          <div key={k} className={cn("k-tool-diff-row", r.type === "add" && "k-tool-diff-add", r.type === "del" && "k-tool-diff-del")} data-type={r.type}>
            <span className="k-tool-diff-no">{r.type !== "add" ? r.oldNo : ""}</span>
            <span className="k-tool-diff-no">{r.type !== "del" ? r.newNo : ""}</span>
            <span className="k-tool-diff-sign">{r.type === "add" ? "+" : r.type === "del" ? "−" : " "}</span>
            <span className="k-tool-diff-text">{r.text}</span>
          </div>
        ),
      )}
      {p.truncated && <div className="k-tool-diff-skip">Diff truncated</div>}
    </div>
  );
}

function CommandBody({ p }: { p: ToolPreview }) {
  const stdout = (p.stdout ?? "").trimEnd();
  const stderr = p.stderr ?? "";
  const shown = stderr || stdout;
  return (
    <pre className="k-tool-term k-mono" data-testid="tool-output">
      {stdout}
      {stdout && stderr ? "\n" : ""}
      {stderr && <span className="k-tool-stderr">{stderr}</span>}
      {!stdout && !stderr && <span className="k-tool-faint">No output</span>}
      {p.truncated && !shown.endsWith(CLIP_MARK) ? `\n${CLIP_MARK}` : ""}
    </pre>
  );
}

export function ToolCard({ line, compact = false }: { line: ChatLine; compact?: boolean }) {
  const preview = readPreview(line.preview);
  const [chosen, setChosen] = useState<boolean | null>(null);
  if (!preview) {
    return (
      <div className="k-tool-line" data-testid="tool-card" data-status={line.toolStatus}>
        <StatusMark status={line.toolStatus} />
        <span>{line.text}</span>
      </div>
    );
  }
  const openable = canOpen(preview);
  const open = openable && (chosen ?? opensAtFirst(preview, line.toolStatus));
  const code = preview.kind === "command" ? preview.exitCode : null;
  return (
    <div className={cn("k-tool-card", compact && "k-tool-compact")} data-testid="tool-card" data-kind={preview.kind} data-status={line.toolStatus}>
      <button
        type="button"
        className="k-tool-head"
        aria-expanded={openable ? open : undefined}
        title={[line.text, preview.subtitle].filter(Boolean).join(" · ")}
        onClick={() => openable && setChosen(!open)}
      >
        {openable ? open ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden /> : <span className="k-tool-chevron-space" />}
        <span className="k-tool-icon">{KIND_ICON[preview.kind]}</span>
        <span className="k-tool-title k-mono k-ellipsis">{preview.title}</span>
        {preview.kind === "diff" && preview.added !== undefined && <span className="k-tool-ok">+{preview.added}</span>}
        {preview.kind === "diff" && preview.removed !== undefined && <span className="k-tool-error">−{preview.removed}</span>}
        {code !== null && code !== undefined && <span className={code === 0 ? "k-tool-faint" : "k-tool-error"}>exit {code}</span>}
        <StatusMark status={line.toolStatus} />
      </button>
      {open && (
        <div className="k-tool-body">
          {preview.kind === "diff" ? (
            <DiffBody p={preview} />
          ) : preview.kind === "command" ? (
            <CommandBody p={preview} />
          ) : (
            <pre className="k-tool-content k-mono">{preview.content}</pre>
          )}
        </div>
      )}
    </div>
  );
}
