// The files a deploy would copy from a local folder, as a tree with an Exclude button per row.

import { useQuery } from "@tanstack/react-query";
import { File, Folder } from "lucide-react";
import { memo, useMemo, useRef } from "react";
import { Button } from "@/components/ui/Button";
import { Spinner } from "@/components/ui/controls";
import { formatBytes, formatCappedCount } from "@/lib/format";
import { errorMessage } from "@/lib/ipc";
import { ROW_HEIGHT, useRowWindow } from "@/features/files/useRowWindow";
import type { DeployPreviewEntry } from "@/types/ipc";
import { mergeExcludes } from "./model";
import { deployCalls } from "./service";
import { useDebounced } from "./useDebounced";
import "./deploy.css";

export interface LocalPreviewProps {
  localPath: string;
  /** The user's patterns, without the defaults. */
  excludes: readonly string[];
  onExclude: (pattern: string) => void;
}

interface FlatRow {
  entry: DeployPreviewEntry;
  depth: number;
}

/** The tree as rows in order, each with its depth: only the rows in view are drawn. */
export function flattenPreview(entries: readonly DeployPreviewEntry[], depth = 0, out: FlatRow[] = []): FlatRow[] {
  for (const entry of entries) {
    out.push({ entry, depth });
    flattenPreview(entry.children, depth + 1, out);
  }
  return out;
}

const TREE_PX = 220;

const PreviewRow = memo(function PreviewRow({ entry, depth, top, off, onExclude }: { entry: DeployPreviewEntry; depth: number; top: number; off: boolean; onExclude: (p: string) => void }) {
  const isDir = entry.kind === "directory";
  return (
    <div className="k-preview-row" style={{ top, paddingLeft: 8 + depth * 12 }} data-testid={`preview-row-${entry.relative}`}>
      {isDir ? <Folder size={13} /> : <File size={13} />}
      <span className="k-mono k-ellipsis k-preview-name" title={entry.relative}>
        {entry.name}
      </span>
      <span className="k-muted k-small">{isDir ? formatCappedCount(entry.fileCount) : formatBytes(entry.size)}</span>
      <Button size="sm" variant="ghost" disabled={off} onClick={() => onExclude(entry.relative)}>
        {off ? "Excluded" : "Exclude"}
      </Button>
    </div>
  );
});

/** A preview keeps up to 80 entries with 40 children each: thousands of rows, drawn as a window. */
function PreviewTree({ entries, excluded, onExclude }: { entries: readonly DeployPreviewEntry[]; excluded: ReadonlySet<string>; onExclude: (p: string) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const rows = useMemo(() => flattenPreview(entries), [entries]);
  const { first, last, onScroll } = useRowWindow(ref, rows.length, rows, ROW_HEIGHT, TREE_PX);
  const drawn = [];
  for (let n = first; n < last; n++) {
    const { entry, depth } = rows[n]!;
    const off = excluded.has(entry.relative) || excluded.has(entry.name);
    drawn.push(<PreviewRow key={entry.relative} entry={entry} depth={depth} top={n * ROW_HEIGHT} off={off} onExclude={onExclude} />);
  }
  return (
    <div className="k-preview-tree" ref={ref} onScroll={onScroll} style={{ height: Math.min(TREE_PX, rows.length * ROW_HEIGHT) }} data-count={rows.length}>
      <div className="k-preview-tree-inner" style={{ height: rows.length * ROW_HEIGHT }}>
        {drawn}
      </div>
    </div>
  );
}

export function LocalPreview({ localPath, excludes, onExclude }: LocalPreviewProps) {
  const path = useDebounced(localPath.trim());
  const patterns = useDebounced(excludes.join("\n"));
  const merged = useMemo(() => mergeExcludes(patterns.split("\n")), [patterns]);
  const excluded = useMemo(() => new Set(excludes.map((e) => e.trim())), [excludes]);
  const query = useQuery({
    queryKey: ["deploy-local-preview", path, merged],
    queryFn: async () => {
      const answer = await deployCalls.previewLocal(path, merged);
      // The window bench times the tree drawn from this mark.
      performance.mark?.(`kavrin:preview:answer:${path}`);
      return answer;
    },
    enabled: !!path,
    retry: false,
  });

  if (!localPath.trim()) return <div className="k-muted k-small">Choose a local folder to see what would be uploaded.</div>;
  if (query.isPending)
    return (
      <div className="k-deploy-busy">
        <Spinner /> Listing files to upload…
      </div>
    );
  if (query.isError) return <div className="k-danger-text">{errorMessage(query.error)}</div>;
  const p = query.data;
  return (
    <div className="k-preview" data-testid="local-preview">
      <div className="k-small" data-testid="preview-summary">
        {formatCappedCount(p.includedFiles)} files · {formatBytes(p.includedBytes)} to copy. Exclude generated data so it is not scanned.
      </div>
      {p.entries.length === 0 ? (
        <div className="k-muted k-small">Nothing left to upload with the current excludes.</div>
      ) : (
        <PreviewTree entries={p.entries} excluded={excluded} onExclude={onExclude} />
      )}
    </div>
  );
}
