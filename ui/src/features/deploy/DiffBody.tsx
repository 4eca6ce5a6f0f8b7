// A comparison's result: count badges, the size-only warning, the bytes to move and up to three
// lists of paths. The file manager's comparison and the deploy review word the badges differently.

import type { ReactNode } from "react";
import { Badge, type Tone } from "@/components/ui/controls";
import { formatBytes, formatCappedCount } from "@/lib/format";
import type { DeployDiff } from "@/types/ipc";
import { listedCount } from "./model";

export const SIZE_ONLY_WARNING = "The server has no sha256sum, so files were compared by size only.";
const LIST_CAP = 99;

export interface DiffCounts {
  added: number;
  changed: number;
  removed: number;
}

export function diffCounts(diff: DeployDiff): DiffCounts {
  return {
    added: listedCount(diff.added.length, diff.addedCount),
    changed: listedCount(diff.changed.length, diff.changedCount),
    removed: listedCount(diff.removed.length, diff.removedCount),
  };
}

export function PathSection({ title, count, paths, testId }: { title: string; count: number; paths: readonly string[]; testId: string }) {
  if (count <= 0) return null;
  return (
    <section className="k-diff-section" data-testid={testId}>
      <div className="k-diff-heading">
        {title} · {formatCappedCount(count)}
      </div>
      <ul className="k-diff-list k-mono">
        {paths.slice(0, LIST_CAP).map((p) => (
          <li key={p} className="k-ellipsis" title={p}>
            {p}
          </li>
        ))}
      </ul>
    </section>
  );
}

export function CountBadge({ tone, count, label, testId }: { tone: Tone; count: number; label: string; testId?: string }) {
  return (
    <span data-testid={testId}>
      <Badge tone={tone}>
        {formatCappedCount(count)} {label}
      </Badge>
    </span>
  );
}

export function DiffSections({ diff, titles }: { diff: DeployDiff; titles: [string, string, string] }) {
  const c = diffCounts(diff);
  return (
    <>
      <PathSection title={titles[0]} count={c.added} paths={diff.added.map((f) => f.path)} testId="diff-added" />
      <PathSection title={titles[1]} count={c.changed} paths={diff.changed.map((f) => f.path)} testId="diff-changed" />
      <PathSection title={titles[2]} count={c.removed} paths={diff.removed} testId="diff-removed" />
    </>
  );
}

export function DiffBody({ diff }: { diff: DeployDiff }) {
  const c = diffCounts(diff);
  const same = c.added + c.changed + c.removed === 0;
  let summary: ReactNode;
  if (same) summary = "The trees match — nothing differs under these paths.";
  else summary = `${formatBytes(diff.bytes)} would need to transfer to make the remote match the local tree.`;
  return (
    <div className="k-diff" data-testid="diff-body">
      <div className="k-diff-badges">
        <CountBadge tone="success" count={c.added} label="only local" testId="diff-badge-added" />
        <CountBadge tone="accent" count={c.changed} label="different" testId="diff-badge-changed" />
        <CountBadge tone="neutral" count={diff.unchanged} label="matching" testId="diff-badge-unchanged" />
        <CountBadge tone="warning" count={c.removed} label="only remote" testId="diff-badge-removed" />
        {diff.skipped ? <CountBadge tone="neutral" count={diff.skipped} label="skipped" /> : null}
      </div>
      {!diff.hashed ? <div className="k-diff-warning">{SIZE_ONLY_WARNING}</div> : null}
      <div className="k-diff-summary" data-testid="diff-summary">
        {summary}
      </div>
      <DiffSections diff={diff} titles={["Only on this computer", "Different content", "Only on the server"]} />
    </div>
  );
}
