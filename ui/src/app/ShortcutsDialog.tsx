import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { isMacOS, shortcut } from "@/lib/platform";

export function ShortcutsDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const shellKey = (k: string) => (isMacOS() ? shortcut(k) : `${shortcut(k)} (Ctrl+Shift+${k} in a terminal or field)`);
  const rows: [string, string][] = [
    [shellKey("K"), "Command palette"],
    [shortcut(","), "Settings"],
    [isMacOS() ? "⌘⇧A" : "Ctrl+Shift+A", "Kavrin AI"],
    [shortcut("1"), "Terminal view"],
    [shortcut("2"), "Services view"],
    [shortcut("3"), "Monitor view"],
    [shellKey("T"), "New terminal"],
    [shellKey("W"), "Close terminal"],
    ["?", "Keyboard shortcuts"],
  ];
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent title="Keyboard shortcuts" width="md" testId="shortcuts-dialog">
        <table className="k-shortcuts">
          <tbody>
            {rows.map(([k, what]) => (
              <tr key={what}>
                <td>
                  <kbd>{k}</kbd>
                </td>
                <td>{what}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </DialogContent>
    </Dialog>
  );
}
