import { useEffect, useRef, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { clamp, MAX_SIDEBAR, MIN_SIDEBAR, useSettingsStore } from "@/stores/settings";
import { PANEL_LABELS, type Panel } from "./ActivityRail";
import { NotAvailablePanel } from "@/components/NotAvailable";

export const RAIL_WIDTH = 44;

/** The sidebar width for a pointer at clientX: its distance from the rail, clamped. */
export function sidebarWidthFor(clientX: number): number {
  return clamp(Math.round(clientX - RAIL_WIDTH), MIN_SIDEBAR, MAX_SIDEBAR);
}

// Only panels whose content can be missing need a text; the deploy panel is always built.
const PANEL_DETAILS: Partial<Record<Panel, string>> = {
  servers: "The server inventory, its folders and favourites arrive with the servers panel.",
  snippets: "Command snippets arrive with the command palette.",
  forwards: "Port forwards arrive with the forwards panel.",
  workspaces: "Shared workspaces and their folders of servers.",
};

export function Sidebar({ panel, width, content }: { panel: Panel; width: number; content?: ReactNode }) {
  return (
    <aside className="k-sidebar" style={{ width }} data-testid="sidebar" data-panel={panel} aria-label={`${PANEL_LABELS[panel]} panel`}>
      <div className="k-sidebar-header">{PANEL_LABELS[panel]}</div>
      <div className="k-sidebar-body">
        {content ?? <NotAvailablePanel title={`The ${PANEL_LABELS[panel]} panel`} detail={PANEL_DETAILS[panel]} />}
      </div>
    </aside>
  );
}

export function SidebarResizeHandle({ onDragging }: { onDragging?: (dragging: boolean) => void }) {
  const active = useRef(false);
  const cleanupRef = useRef<(() => void) | null>(null);
  useEffect(() => () => cleanupRef.current?.(), []);

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    active.current = true;
    onDragging?.(true);
    document.body.style.userSelect = "none";
    const move = (ev: PointerEvent | MouseEvent) => {
      if (!active.current) return;
      useSettingsStore.getState().set("sidebarWidth", sidebarWidthFor(ev.clientX));
    };
    const up = () => {
      active.current = false;
      onDragging?.(false);
      document.body.style.userSelect = "";
      cleanup();
    };
    const cleanup = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", up);
      cleanupRef.current = null;
    };
    cleanupRef.current = cleanup;
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", up);
  };

  return <div className="k-sidebar-handle" role="separator" aria-orientation="vertical" aria-label="Resize sidebar" data-testid="sidebar-resize" onPointerDown={onPointerDown} />;
}
