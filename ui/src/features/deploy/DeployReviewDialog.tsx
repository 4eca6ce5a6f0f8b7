// The look before every deploy of a target: its excludes, what would be copied, and a dry-run
// comparison with the server that follows the excludes as they are typed.

import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { Field, Spinner, Textarea } from "@/components/ui/controls";
import { formatBytes } from "@/lib/format";
import { errorMessage } from "@/lib/ipc";
import type { DeployDiff } from "@/types/ipc";
import { CountBadge, DiffSections, SIZE_ONLY_WARNING, diffCounts } from "./DiffBody";
import { LocalPreview } from "./LocalPreview";
import { addExclude, excludeLines, resolveDeployLocalPath, saveDeployTarget, toRequest, type DeployTarget } from "./model";
import { deployCalls } from "./service";
import { DEBOUNCE_MS } from "./useDebounced";
import "./deploy.css";

export interface DeployReviewDialogProps {
  target: DeployTarget;
  sessionId: string;
  onClose: () => void;
  onDeploy: (target: DeployTarget) => void;
}

/** The dry-run comparison of a target, run 280 ms after the last change; late answers are dropped. */
function useReviewDiff(target: DeployTarget, sessionId: string, folder: string | null, text: string) {
  const [diff, setDiff] = useState<DeployDiff | null>(null);
  const [comparing, setComparing] = useState(false);
  const key = `${folder ?? ""}\n${text}`;
  const [askedKey, setAskedKey] = useState<string | null>(null);
  useEffect(() => {
    if (!folder) return;
    // A newer run, or the dialog closing, drops this one's late answer.
    let dropped = false;
    const timer = setTimeout(() => {
      setAskedKey(`${folder}\n${text}`);
      setComparing(true);
      const request = toRequest({ ...target, excludes: excludeLines(text) }, { localPath: folder });
      deployCalls.diff(sessionId, request).then(
        (d) => {
          if (dropped) return;
          // The window bench times the comparison drawn from this mark.
          performance.mark?.("kavrin:review:diff");
          setDiff(d);
          setComparing(false);
        },
        (err) => {
          if (dropped) return;
          toast.error(errorMessage(err));
          setComparing(false);
        },
      );
    }, DEBOUNCE_MS);
    return () => {
      dropped = true;
      clearTimeout(timer);
    };
  }, [target, sessionId, folder, text]);
  // The button also waits out the quiet spell: it deploys what the text shown would compare.
  return { diff, comparing, waiting: comparing || askedKey !== key };
}

function ReviewBody({ target, sessionId, onClose, onDeploy }: DeployReviewDialogProps) {
  const [folder, setFolder] = useState<string | null>(null);
  const [text, setText] = useState(() => (target.excludes ?? []).join("\n"));
  const resolvedFor = useRef<string | null>(null);
  useEffect(() => {
    if (resolvedFor.current === target.id) return;
    resolvedFor.current = target.id;
    void resolveDeployLocalPath(target).then((p) => (p ? setFolder(p) : onClose()));
  }, [target, onClose]);
  const { diff, comparing, waiting } = useReviewDiff(target, sessionId, folder, text);
  const lines = excludeLines(text);
  const counts = diff ? diffCounts(diff) : null;
  const nothing = counts ? counts.added + counts.changed + counts.removed === 0 : false;

  const deploy = () => {
    const saved = saveDeployTarget({ id: target.id, excludes: excludeLines(text) });
    onDeploy(saved);
  };

  const footer = (
    <>
      <Button variant="ghost" onClick={onClose}>
        Close
      </Button>
      <Button variant="primary" disabled={waiting || nothing} onClick={deploy} data-testid="review-deploy">
        {diff ? `Deploy ${formatBytes(diff.bytes)}` : "Deploy"}
      </Button>
    </>
  );
  return (
    <DialogContent
      title={`Review — ${target.name}`}
      description="Only files that will be uploaded or updated are compared. Generated data on the server is ignored unless you exclude it from the local tree too."
      width="lg"
      footer={footer}
      testId="review-dialog"
    >
      <Field label="Exclude" htmlFor="review-excludes" hint="Add generated folders here (or via Exclude on a row) so they are not scanned or uploaded.">
        <Textarea id="review-excludes" data-testid="review-excludes" rows={4} spellCheck={false} value={text} onChange={(e) => setText(e.target.value)} />
      </Field>
      <LocalPreview localPath={folder ?? ""} excludes={lines} onExclude={(p) => setText((t) => addExclude(t.split("\n"), p).join("\n"))} />
      {comparing ? (
        <div className="k-deploy-busy" data-testid="review-comparing">
          <Spinner /> Comparing with the server…
        </div>
      ) : null}
      {diff && counts ? (
        <div className="k-diff" data-testid="review-result">
          <div className="k-diff-badges">
            <CountBadge tone="success" count={counts.added} label="added" testId="review-badge-added" />
            <CountBadge tone="accent" count={counts.changed} label="changed" testId="review-badge-changed" />
            <CountBadge tone="neutral" count={diff.unchanged} label="unchanged" testId="review-badge-unchanged" />
            {counts.removed > 0 ? (
              target.deleteRemoved ? (
                <CountBadge tone="danger" count={counts.removed} label="to delete" testId="review-badge-removed" />
              ) : (
                <CountBadge tone="neutral" count={counts.removed} label="extra on server" testId="review-badge-removed" />
              )
            ) : null}
            {diff.skipped ? <CountBadge tone="warning" count={diff.skipped} label="skipped" /> : null}
          </div>
          {!diff.hashed ? <div className="k-diff-warning">{SIZE_ONLY_WARNING}</div> : null}
          {nothing ? <div className="k-diff-summary">The server already matches this folder.</div> : null}
          <DiffSections diff={diff} titles={["Added", "Changed", "Only on the server"]} />
        </div>
      ) : null}
    </DialogContent>
  );
}

export function DeployReviewDialog(props: DeployReviewDialogProps) {
  return (
    <Dialog open onOpenChange={(open) => !open && props.onClose()}>
      <ReviewBody {...props} />
    </Dialog>
  );
}
