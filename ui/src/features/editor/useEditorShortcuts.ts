import { useEffect } from "react";

/** Ctrl/⌘+S saves; Escape closes unless a dialog (or another handler) has it. */
export function useEditorShortcuts(save: () => Promise<void>, close: () => Promise<void>): void {
  useEffect(() => {
    const onKey = (ev: KeyboardEvent) => {
      if ((ev.metaKey || ev.ctrlKey) && ev.key.toLowerCase() === "s") {
        ev.preventDefault();
        void save();
      } else if (ev.key === "Escape" && !ev.defaultPrevented && !document.querySelector("[role=dialog]")) {
        void close();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [save, close]);
}
