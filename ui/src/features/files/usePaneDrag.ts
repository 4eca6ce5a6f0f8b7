// A pane's row gestures: tap, double tap and drag (within the pane, to the other pane, out of the
// window), and desktop files dragged in.

import { useRef, useState, type DragEvent, type PointerEvent as ReactPointerEvent } from "react";
import { toast } from "sonner";
import { clearDropHighlight, setDropHighlight, startPointerDrag, type Point } from "@/lib/pointerDrag";
import type { FsEntry } from "@/types/ipc";
import { clearActiveDrag, dropDirAt, isOsFileDrag, paneTargetAt, planPaneJobs, setActiveDrag, type DragPayload, type PaneTarget } from "./dnd";
import { runPaneJobs } from "./ops";
import type { FileDataSource } from "./source";

const press = (e: ReactPointerEvent) => ({ button: e.button, pointerId: e.pointerId, clientX: e.clientX, clientY: e.clientY, target: e.target });

export interface PaneDragOptions {
  source: FileDataSource;
  sessionId: string;
  paths: string[];
  visible: FsEntry[];
  selected: Set<string>;
  renaming: string | null;
  take: (paths: string[], at: string) => void;
  clearSelection: () => void;
  onTap: (entry: FsEntry, additive: boolean, range: boolean) => void;
  onOpen: (entry: FsEntry) => void;
  onParentTap: () => void;
  onParentOpen: () => void;
  onCrossDrop?: (payload: DragPayload, target: PaneTarget) => void;
  onDragOut?: (entries: FsEntry[], cancelled: () => boolean) => Promise<boolean>;
}

export function usePaneDrag(o: PaneDragOptions) {
  const [dragging, setDragging] = useState<Set<string>>(() => new Set());
  const cancelled = useRef(false);

  const highlightAt = (p: Point, dragged: string[]) => {
    const target = paneTargetAt(p.x, p.y);
    if (!target) return clearDropHighlight();
    const pane = document.querySelector(`[data-file-pane="${target.side}"][data-session-id="${CSS.escape(target.sessionId)}"]`);
    const dir = dropDirAt(p.x, p.y, pane);
    const row = dir && !dragged.includes(dir) && pane ? pane.querySelector(`[data-drop-dir="${CSS.escape(dir)}"]`) : null;
    setDropHighlight(row ?? pane);
  };

  const dropAt = (p: Point, copy: boolean, payload: DragPayload) => {
    const target = paneTargetAt(p.x, p.y);
    if (!target) return;
    if (target.side === payload.side && target.sessionId === payload.sessionId) {
      const plan = planPaneJobs(payload.paths, target.path, copy);
      if ("error" in plan) {
        toast.error(plan.error);
        return;
      }
      void runPaneJobs(o.source, plan.jobs, copy).then(() => o.clearSelection());
    } else {
      o.onCrossDrop?.(payload, target);
    }
  };

  const onRowPointerDown = (ev: ReactPointerEvent<HTMLElement>, e: FsEntry) => {
    if (o.renaming === e.path || (ev.target as Element).closest("input, button")) return;
    const dragged = o.selected.has(e.path) ? o.paths.filter((p) => o.selected.has(p)) : [e.path];
    const payload: DragPayload = { side: o.source.side, sessionId: o.sessionId, paths: dragged };
    cancelled.current = false;
    let handedOut = false;
    const onDragOut = o.onDragOut;
    startPointerDrag({
      press: press(ev),
      sourceRow: ev.currentTarget,
      ghost: { kind: dragged.length > 1 ? "items" : e.kind === "directory" ? "folder" : "file", title: e.name, count: dragged.length },
      onStart: () => {
        o.take(dragged, e.path);
        setDragging(new Set(dragged));
        setActiveDrag(payload);
      },
      onMove: (p) => highlightAt(p, dragged),
      onLeaveWindow: onDragOut
        ? () => {
            if (handedOut) return;
            handedOut = true;
            const entries = o.visible.filter((x) => dragged.includes(x.path));
            void onDragOut(entries, () => cancelled.current).then((done) => {
              if (!done) handedOut = false;
            });
          }
        : undefined,
      onDrop: (p, pe) => {
        clearActiveDrag();
        dropAt(p, pe.altKey, payload);
      },
      onTap: (pe) => o.onTap(e, pe.metaKey || pe.ctrlKey, pe.shiftKey),
      onDoubleTap: () => o.onOpen(e),
      onCancel: () => void (cancelled.current = true),
      onEnd: () => {
        clearActiveDrag();
        clearDropHighlight();
        setDragging(new Set());
      },
    });
  };

  const onParentPointerDown = (ev: ReactPointerEvent<HTMLElement>) => {
    startPointerDrag({ press: press(ev), tapOnly: true, onTap: o.onParentTap, onDoubleTap: o.onParentOpen });
  };

  // Desktop files arrive as the shell's own events; here the drop is only accepted as a copy.
  const onOsDragOver = (ev: DragEvent) => {
    if (!isOsFileDrag(ev.dataTransfer)) return;
    ev.preventDefault();
    ev.dataTransfer.dropEffect = "copy";
  };
  const onOsDrop = (ev: DragEvent) => {
    if (isOsFileDrag(ev.dataTransfer)) ev.preventDefault();
  };

  return { dragging, onRowPointerDown, onParentPointerDown, onOsDragOver, onOsDrop };
}
