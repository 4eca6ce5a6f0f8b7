// Watches the server's copy of an open file: one stat per tick, never a read, and a notice
// offering a reload when its size or time changes.

import { useEffect, useRef, type MutableRefObject } from "react";
import { toast } from "sonner";
import type { FileStat } from "@/types/ipc";

export const WATCH_INTERVAL_MS = 3000;

export type Baseline = { sizeBytes: number; modifiedAt: number | null };
export const sameStat = (a: Baseline, b: Baseline) => a.sizeBytes === b.sizeBytes && a.modifiedAt === b.modifiedAt;

export interface ServerCopyWatch {
  /** The copy last seen; the watch compares each stat with it. */
  baseline: MutableRefObject<Baseline | null>;
  /** Whether a change notice is showing: no other is raised until it is settled. */
  noticeUp: MutableRefObject<boolean>;
}

export function useServerCopyWatch(opts: {
  active: boolean;
  stat: ((path: string) => Promise<FileStat>) | undefined;
  path: string;
  dirty: boolean;
  takeBaseline: () => Promise<void>;
  reload: () => Promise<void>;
  watch: ServerCopyWatch;
}): void {
  const { active, stat, path, dirty, takeBaseline, reload, watch } = opts;
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;
  const { baseline, noticeUp } = watch;
  useEffect(() => {
    if (!active || !stat) return;
    void takeBaseline();
    const timer = setInterval(() => {
      if (noticeUp.current || !baseline.current) return;
      void stat(path).then(
        (s: FileStat) => {
          const seen = { sizeBytes: s.sizeBytes, modifiedAt: s.modifiedAt };
          if (noticeUp.current || !baseline.current || sameStat(seen, baseline.current)) return;
          noticeUp.current = true;
          const settle = () => {
            if (!noticeUp.current) return;
            baseline.current = seen;
            noticeUp.current = false;
          };
          const notice = {
            action: { label: "Reload", onClick: () => void reload() },
            onDismiss: settle,
            onAutoClose: settle,
          };
          if (dirtyRef.current)
            toast.warning("This file changed on the server", { ...notice, description: "You have unsaved edits. Reload will discard them." });
          else toast("This file changed on the server", notice);
        },
        () => undefined,
      );
    }, WATCH_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [active, stat, path, takeBaseline, reload, baseline, noticeUp]);
}
