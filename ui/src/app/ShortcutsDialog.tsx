import { Dialog, DialogContent } from "@/components/ui/Dialog";
import { altLabel, isMacOS, shortcut } from "@/lib/platform";

export type ShortcutRow = [group: string, keys: string, action: string];

/** The rows of the dialog, by group; the App and Session keys are the shell's, the others the features'. */
export function shortcutRows(mac = isMacOS()): ShortcutRow[] {
  // On Linux Ctrl+K, Ctrl+T and Ctrl+W stay with a focused shell or field; there the window's need Shift.
  const shellKey = (k: string) => (mac ? shortcut(k) : `${shortcut(k)} (Ctrl+Shift+${k} in a terminal or field)`);
  const both = (m: string, other: string) => (mac ? m : other);
  return [
    ["App", shellKey("K"), "Command palette"],
    ["App", both("⌘⇧A", "Ctrl+Shift+A"), "Kavrin AI"],
    ["App", shortcut("Enter"), "Send an AI message"],
    ["App", "?", "This list of shortcuts"],
    ["App", shortcut(","), "Settings"],
    ["Session", shortcut("1"), "Terminal view"],
    ["Session", shortcut("2"), "Services view"],
    ["Session", shortcut("3"), "Monitor view"],
    ["Session", shellKey("T"), "New terminal tab"],
    ["Session", shellKey("W"), "Close the active terminal tab"],
    ["Session", `${altLabel()}-click a session tab`, "Toggle broadcast membership"],
    ["Terminal", both(shortcut("F"), "Ctrl+Shift+F"), "Find in the shell"],
    ["Terminal", both("⌘⇧H", "Ctrl+Shift+H"), "Command history"],
    ["Terminal", "Esc", "Close find"],
    ["Files", "↑ / ↓", "Move the cursor"],
    ["Files", "Enter", "Open"],
    ["Files", "F2", "Rename"],
    ["Files", "Delete", "Remove the selection"],
    ["Files", shortcut("A"), "Select all"],
    ["Files", "Esc", "Clear the selection"],
  ];
}

export function ShortcutsDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const rows = shortcutRows();
  const groups = [...new Set(rows.map((r) => r[0]))];
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        title="Keyboard shortcuts"
        description="These work anywhere in the app except while typing in a field or a shell."
        width="md"
        testId="shortcuts-dialog"
      >
        {groups.map((g) => (
          <section key={g} className="k-shortcuts-group">
            <div className="k-setting-title">{g}</div>
            <table className="k-shortcuts">
              <tbody>
                {rows
                  .filter((r) => r[0] === g)
                  .map(([, k, what]) => (
                    <tr key={`${g}-${what}`}>
                      <td>
                        <kbd>{k}</kbd>
                      </td>
                      <td>{what}</td>
                    </tr>
                  ))}
              </tbody>
            </table>
          </section>
        ))}
      </DialogContent>
    </Dialog>
  );
}
