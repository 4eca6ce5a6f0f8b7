// The sidebar's snippets panel: search, the live snippets in the inventory's
// order, and run, edit and delete on each row.

import { Code2, Pencil, Play, Plus, Trash2 } from "lucide-react";
import { useMemo, useState } from "react";
import { Button } from "@/components/ui/Button";
import { EmptyState, Input, Placeholder } from "@/components/ui/controls";
import { askConfirm } from "@/stores/prompts";
import { useLoadState } from "@/stores/persist";
import { useInventoryStore } from "@/features/inventory/store";
import { deleteSnippet, liveSnippets, matchesSnippetSearch, type Snippet } from "./model";
import { runSnippet } from "./run";
import { SnippetDialog } from "./SnippetDialog";

export function SnippetsPanel() {
  const loadState = useLoadState(useInventoryStore);
  const snippetsMap = useInventoryStore((s) => s.snippets);
  const all = useMemo(() => liveSnippets({ ...useInventoryStore.getState(), snippets: snippetsMap }), [snippetsMap]);
  const [search, setSearch] = useState("");
  const [dialog, setDialog] = useState<{ open: boolean; snippet?: Snippet }>({ open: false });
  const shown = all.filter((s) => matchesSnippetSearch(s, search));

  const remove = async (s: Snippet) => {
    const yes = await askConfirm({ title: `Delete the snippet “${s.name}”?`, description: s.command, confirmLabel: "Delete", destructive: true });
    if (yes) deleteSnippet(s.id);
  };

  return (
    <div className="k-snippets-panel" data-testid="snippets-panel">
      <div className="k-panel-header">
        <Input value={search} placeholder="Search snippets" aria-label="Search snippets" onChange={(e) => setSearch(e.target.value)} />
        <Button size="icon-sm" variant="ghost" aria-label="New snippet" data-testid="snippet-new" onClick={() => setDialog({ open: true })}>
          <Plus size={14} />
        </Button>
      </div>
      {loadState === "loading" ? (
        <Placeholder />
      ) : all.length === 0 ? (
        <EmptyState icon={<Code2 size={22} />} title="No snippets" description="Save the commands you retype on every server — restarts, log tails, deploys." />
      ) : (
        <ul className="k-snippet-list">
          {shown.map((s) => (
            <li key={s.id} className="k-snippet-row" data-testid={`snippet-row-${s.id}`}>
              <div className="k-snippet-text">
                <div className="k-ellipsis">{s.name}</div>
                <div className="k-mono k-small k-muted k-ellipsis">{s.command}</div>
              </div>
              <div className="k-snippet-actions">
                <Button size="icon-sm" variant="ghost" aria-label="Run" onClick={() => void runSnippet(s)}>
                  <Play size={14} />
                </Button>
                <Button size="icon-sm" variant="ghost" aria-label="Edit" onClick={() => setDialog({ open: true, snippet: s })}>
                  <Pencil size={14} />
                </Button>
                <Button size="icon-sm" variant="ghost" aria-label="Delete" onClick={() => void remove(s)}>
                  <Trash2 size={14} />
                </Button>
              </div>
            </li>
          ))}
        </ul>
      )}
      <SnippetDialog open={dialog.open} snippet={dialog.snippet} onOpenChange={(open) => setDialog((d) => ({ ...d, open }))} />
    </div>
  );
}
