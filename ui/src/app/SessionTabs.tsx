import { Home, Plus, X } from "lucide-react";
import { toast } from "sonner";
import { Tooltip } from "@/components/ui/controls";
import { cn } from "@/lib/cn";
import { disconnectSession } from "@/features/connection/reconnect";
import { useSessionsStore, type SessionEntry } from "@/stores/sessions";

/** Tab titles; names shared by several tabs get their 1-based place among them. */
export function tabTitles(entries: Pick<SessionEntry, "label" | "snapshot">[]): string[] {
  const base = entries.map((e) => e.label || e.snapshot.host);
  const counts = new Map<string, number>();
  for (const b of base) counts.set(b, (counts.get(b) ?? 0) + 1);
  const seen = new Map<string, number>();
  return base.map((b) => {
    if ((counts.get(b) ?? 0) < 2) return b;
    const n = (seen.get(b) ?? 0) + 1;
    seen.set(b, n);
    return `${b} ${n}`;
  });
}

function tabHover(entry: SessionEntry, title: string): string {
  if (entry.connectionState === "reconnecting") return `Waiting for the network to reconnect ${title}`;
  if (entry.connectionState === "offline") return `${title} — disconnected`;
  const jumps = entry.snapshot.jumpCount;
  if (jumps > 0) return `${title} — via ${jumps} jump hop${jumps === 1 ? "" : "s"}`;
  return title;
}

export function SessionTabs({ onGoHome, onNewSession }: { onGoHome: () => void; onNewSession: () => void }) {
  const order = useSessionsStore((s) => s.order);
  const entries = useSessionsStore((s) => s.sessions);
  const activeId = useSessionsStore((s) => s.activeSessionId);
  const activate = useSessionsStore((s) => s.activate);
  const list = order.map((id) => entries[id]).filter(Boolean);
  const titles = tabTitles(list);

  // Through the connection flow, so a reconnect loop of the tab stops too.
  const disconnect = (entry: SessionEntry) => {
    disconnectSession(entry.id);
    toast("Disconnected");
  };

  return (
    <div className="k-tabs drag-region" data-kavrin-drag-region data-testid="session-tabs" role="tablist" aria-label="Sessions">
      <Tooltip content="Home — servers">
        <button type="button" className={cn("k-tab-home", activeId === null && "k-pressed")} aria-pressed={activeId === null} aria-label="Home" data-testid="tab-home" onClick={onGoHome}>
          <Home size={15} />
        </button>
      </Tooltip>
      {list.map((entry, i) => {
        const title = titles[i];
        const jumps = entry.snapshot.jumpCount;
        return (
          <Tooltip key={entry.id} content={tabHover(entry, title)}>
            <div
              role="tab"
              tabIndex={0}
              aria-selected={entry.id === activeId}
              className={cn("k-tab", entry.id === activeId && "k-tab-active")}
              data-testid={`session-tab-${entry.id}`}
              onClick={() => activate(entry.id)}
              onKeyDown={(e) => e.key === "Enter" && activate(entry.id)}
            >
              <span className={cn("k-dot", entry.connectionState === "reconnecting" ? "k-dot-warning k-pulse" : entry.connectionState === "offline" ? "k-dot-danger" : "k-dot-success")} />
              <span className="k-tab-title">
                {title}
                {jumps > 0 ? ` ↗${jumps}` : ""}
              </span>
              <button
                type="button"
                className="k-tab-close"
                aria-label="Disconnect"
                onClick={(e) => {
                  e.stopPropagation();
                  disconnect(entry);
                }}
              >
                <X size={12} />
              </button>
            </div>
          </Tooltip>
        );
      })}
      <Tooltip content="Connect to a server">
        <button type="button" className="k-tab-new" aria-label="New session" data-testid="tab-new-session" onClick={onNewSession}>
          <Plus size={15} />
        </button>
      </Tooltip>
      {/* The shell's page script moves the window from a press on a marked element itself (not
          its buttons and tabs) and toggles maximize on a double click. */}
      <div className="k-tabs-fill" data-kavrin-drag-region />
    </div>
  );
}
