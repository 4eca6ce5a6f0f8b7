// The files a deploy would copy from a local folder, as a tree with an Exclude button per row.

import { useQuery } from "@tanstack/react-query";
import { File, Folder } from "lucide-react";
import { memo, useMemo } from "react";
import { Button } from "@/components/ui/Button";
import { Spinner } from "@/components/ui/controls";
import { formatBytes, formatCappedCount } from "@/lib/format";
import { errorMessage } from "@/lib/ipc";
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

const PreviewRow = memo(function PreviewRow({ entry, depth, excluded, onExclude }: { entry: DeployPreviewEntry; depth: number; excluded: ReadonlySet<string>; onExclude: (p: string) => void }) {
  const isDir = entry.kind === "directory";
  const off = excluded.has(entry.relative) || excluded.has(entry.name);
  return (
    <>
      <div className="k-preview-row" style={{ paddingLeft: 8 + depth * 12 }} data-testid={`preview-row-${entry.relative}`}>
        {isDir ? <Folder size={13} /> : <File size={13} />}
        <span className="k-mono k-ellipsis k-preview-name" title={entry.relative}>
          {entry.name}
        </span>
        <span className="k-muted k-small">{isDir ? formatCappedCount(entry.fileCount) : formatBytes(entry.size)}</span>
        <Button size="sm" variant="ghost" disabled={off} onClick={() => onExclude(entry.relative)}>
          {off ? "Excluded" : "Exclude"}
        </Button>
      </div>
      {entry.children.map((c) => (
        <PreviewRow key={c.relative} entry={c} depth={depth + 1} excluded={excluded} onExclude={onExclude} />
      ))}
    </>
  );
});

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
      performance.mark?.("kavrin:preview:answer");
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
        <div className="k-preview-tree">
          {p.entries.map((e) => (
            <PreviewRow key={e.relative} entry={e} depth={0} excluded={excluded} onExclude={onExclude} />
          ))}
        </div>
      )}
    </div>
  );
}
