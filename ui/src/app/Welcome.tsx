import { Server } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { shortcut } from "@/lib/platform";
import { useInventoryStore } from "@/stores/inventory";
import { useHydrated } from "@/stores/persist";
import type { SessionImportSource } from "@/types/ipc";
import { IMPORT_SOURCE_OPTIONS, importSourceLabel } from "@/features/import/sessionImport";

export function Welcome({ onAddServer, onImport }: { onAddServer: () => void; onImport: (s: SessionImportSource) => void }) {
  const loaded = useHydrated(useInventoryStore);
  const count = useInventoryStore((s) => Object.keys(s.servers).length);
  const label = !loaded ? "Add server" : count > 0 ? "Add another server" : "Add your first server";
  return (
    <div className="k-welcome" data-testid="welcome">
      <div className="k-welcome-icon">
        <Server size={28} />
      </div>
      <h1>Welcome to Kavrin</h1>
      <p className="k-welcome-lead">
        Files on the left, a real shell on the right, and live CPU, memory, disk and network figures along the bottom — for every Ubuntu box you manage.
      </p>
      <Button variant="primary" size="lg" onClick={onAddServer} data-testid="welcome-add-server">
        {label}
      </Button>
      <div className="k-welcome-import">
        <div className="k-welcome-import-title">Import sessions</div>
        <div className="k-welcome-import-row">
          {IMPORT_SOURCE_OPTIONS.map((o) => (
            <Button key={o.source} size="sm" onClick={() => onImport(o.source)} data-testid={`welcome-import-${o.source}`}>
              {importSourceLabel(o.source)}
            </Button>
          ))}
        </div>
      </div>
      <p className="k-welcome-hint">Press {shortcut("K")} for the command palette · ? for shortcuts</p>
    </div>
  );
}
