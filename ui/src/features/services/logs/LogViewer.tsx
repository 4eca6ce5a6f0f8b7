import { memo, useLayoutEffect, useMemo, useRef, type CSSProperties } from "react";
import clsx from "clsx";
import { formatLogTimestamp, logMark, parseAppended, STICKY_BOTTOM_PX, type ParsedLogLine } from "./logs";
import "./logs.css";

interface Props {
  text: string;
  className?: string;
}

/**
 * One view for container logs and unit journals. It follows new lines while the user is near the
 * bottom; a user who scrolls up to read stays where they are until they scroll back down.
 */
export function LogViewer({ text, className }: Props) {
  const parsed = useRef<{ text: string; rows: ParsedLogLine[] }>({ text: "", rows: [] });
  const rows = useMemo(() => {
    // The window bench splits a refresh's time at these marks: waiting for the render, parsing, drawing.
    logMark("kavrin:log-parse");
    const next = parseAppended(parsed.current, text);
    parsed.current = { text, rows: next };
    return next;
  }, [text]);
  const boxRef = useRef<HTMLDivElement>(null);
  // A ref, not state: following changes nothing drawn, so a scroll renders nothing again.
  const following = useRef(true);

  useLayoutEffect(() => {
    logMark("kavrin:log-rows");
    const box = boxRef.current;
    if (box && following.current) box.scrollTop = box.scrollHeight;
    logMark("kavrin:log-drawn");
  }, [text, rows.length]);

  if (rows.length === 0) {
    return <div className={clsx("k-log-empty", className)} data-testid="log-viewer">(empty)</div>;
  }
  const showTime = rows.some((r) => r.timestamp !== null);
  const showSource = rows.some((r) => r.source !== null);
  const columns = 1 + Number(showTime) + Number(showSource);
  const template = [showTime && "var(--log-time-w)", showSource && "var(--log-source-w)", "minmax(0, 1fr)"].filter(Boolean).join(" ");
  const chunks: ParsedLogLine[][] = [];
  for (let i = 0; i < rows.length; i += CHUNK) chunks.push(rows.slice(i, i + CHUNK));
  return (
    <div
      ref={boxRef}
      className={clsx("k-log", className)}
      data-testid="log-viewer"
      role="table"
      style={{ "--log-columns": template } as CSSProperties}
      onScroll={(ev) => {
        const el = ev.currentTarget;
        following.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICKY_BOTTOM_PX;
      }}
    >
      {chunks.map((chunk, i) => (
        // Rows in blocks of their own: a refresh that appends lines lays out only the last blocks, and
        // blocks out of view are skipped (a table laid every row out again on each append).
        <LogChunk key={i} rows={chunk} columns={columns} showTime={showTime} showSource={showSource} />
      ))}
    </div>
  );
}

const CHUNK = 100;


interface ChunkProps {
  rows: ParsedLogLine[];
  columns: number;
  showTime: boolean;
  showSource: boolean;
}

const sameLine = (a: ParsedLogLine, b: ParsedLogLine) => a.timestamp === b.timestamp && a.source === b.source && a.message === b.message && a.kind === b.kind;

// A block is drawn again only when one of its lines or the columns changed: parsing makes new objects.
const LogChunk = memo(
  function LogChunk({ rows, columns, showTime, showSource }: ChunkProps) {
    return (
      <div className="k-log-chunk" role="rowgroup">
        {rows.map((r, i) => (
          <LogRow key={i} {...r} columns={columns} showTime={showTime} showSource={showSource} />
        ))}
      </div>
    );
  },
  (a, b) => a.columns === b.columns && a.showTime === b.showTime && a.showSource === b.showSource && a.rows.length === b.rows.length && a.rows.every((r, i) => sameLine(r, b.rows[i]!)),
);

type RowProps = ParsedLogLine & { columns: number; showTime: boolean; showSource: boolean };

function LogRow({ timestamp, source, message, kind, columns, showTime, showSource }: RowProps) {
  if (kind === "marker") {
    return (
      <div className="k-log-row k-log-marker" role="row" data-testid="log-marker">
        <div role="cell" aria-colspan={columns}>{message}</div>
      </div>
    );
  }
  return (
    <div className="k-log-row" role="row" data-testid="log-row">
      {showTime && <div role="cell" className="k-log-time">{timestamp ? formatLogTimestamp(timestamp) : "—"}</div>}
      {showSource && (
        <div role="cell" className="k-log-source" title={source ?? undefined}>
          {source ?? "—"}
        </div>
      )}
      <div role="cell" className="k-log-message">{message}</div>
    </div>
  );
}
