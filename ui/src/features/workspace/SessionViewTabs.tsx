import { Tooltip } from "@/components/ui/controls";
import { cn } from "@/lib/cn";
import { shortcut } from "@/lib/platform";
import { useSessionsStore, type SessionView } from "@/stores/sessions";

export const SESSION_VIEWS: { view: SessionView; label: string; key: string }[] = [
  { view: "terminal", label: "Terminal", key: "1" },
  { view: "services", label: "Services", key: "2" },
  { view: "monitor", label: "Monitor", key: "3" },
];

/** The vertical strip of a remote session's three views, shaped like notebook dividers. */
export function SessionViewTabs({ sessionId, onSelect }: { sessionId: string; onSelect: (view: SessionView) => void }) {
  const current = useSessionsStore((s) => s.sessions[sessionId]?.view ?? "terminal");
  return (
    <div className="kavrin-view-tabs" role="tablist" aria-orientation="vertical" aria-label="Session views" data-testid="session-view-tabs">
      {SESSION_VIEWS.map((v) => (
        <Tooltip key={v.view} content={`${v.label} — ${shortcut(v.key)}`} side="right">
          <button
            type="button"
            role="tab"
            aria-selected={current === v.view}
            className={cn("kavrin-view-tab", current === v.view && "kavrin-view-tab-selected")}
            data-testid={`session-view-${v.view}`}
            onClick={() => onSelect(v.view)}
          >
            <span className="kavrin-view-tab-face">
              <span className="kavrin-view-tab-label">{v.label}</span>
            </span>
          </button>
        </Tooltip>
      ))}
    </div>
  );
}
