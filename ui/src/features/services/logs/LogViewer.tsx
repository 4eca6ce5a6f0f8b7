import { memo, useLayoutEffect, useMemo, useRef } from "react";
import clsx from "clsx";
import { formatLogTimestamp, parseLogText, STICKY_BOTTOM_PX, type ParsedLogLine } from "./logs";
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
  const rows = useMemo(() => {
    // The window bench splits a refresh's time at these marks: waiting for the render, parsing, drawing.
    performance.mark?.("kavrin:log-parse");
    return parseLogText(text);
  }, [text]);
  const boxRef = useRef<HTMLDivElement>(null);
  // A ref, not state: following changes nothing drawn, so a scroll renders nothing again.
  const following = useRef(true);

  useLayoutEffect(() => {
    performance.mark?.("kavrin:log-rows");
    const box = boxRef.current;
    if (box && following.current) box.scrollTop = box.scrollHeight;
    performance.mark?.("kavrin:log-drawn");
  }, [text, rows.length]);

  if (rows.length === 0) {
    return <div className={clsx("k-log-empty", className)} data-testid="log-viewer">(empty)</div>;
  }
  const showTime = rows.some((r) => r.timestamp !== null);
  const showSource = rows.some((r) => r.source !== null);
  const columns = 1 + Number(showTime) + Number(showSource);
  return (
    <div
      ref={boxRef}
      className={clsx("k-log", className)}
      data-testid="log-viewer"
      onScroll={(ev) => {
        const el = ev.currentTarget;
        following.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICKY_BOTTOM_PX;
      }}
    >
      <table className="k-log-table">
        {/* The widths sit on the columns, since a fixed layout reads them from the first row, which may be a divider. */}
        <colgroup>
          {showTime && <col className="k-log-col-time" />}
          {showSource && <col className="k-log-col-source" />}
          <col />
        </colgroup>
        <tbody>
          {rows.map((r, i) => (
            // Rows are memoised by their values: a refresh that appends lines draws only the new ones.
            <LogRow key={i} {...r} columns={columns} showTime={showTime} showSource={showSource} />
          ))}
        </tbody>
      </table>
    </div>
  );
}

type RowProps = ParsedLogLine & { columns: number; showTime: boolean; showSource: boolean };

const LogRow = memo(function LogRow({ timestamp, source, message, kind, columns, showTime, showSource }: RowProps) {
  if (kind === "marker") {
    return (
      <tr className="k-log-marker" data-testid="log-marker">
        <td colSpan={columns}>{message}</td>
      </tr>
    );
  }
  return (
    <tr data-testid="log-row">
      {showTime && <td className="k-log-time">{timestamp ? formatLogTimestamp(timestamp) : "—"}</td>}
      {showSource && (
        <td className="k-log-source" title={source ?? undefined}>
          {source ?? "—"}
        </td>
      )}
      <td className="k-log-message">{message}</td>
    </tr>
  );
});
