// Where an import starts: the sources the window offers, their labels, and reading one source's
// sessions through the core (with the file chooser for the two that need a file).

import { toast } from "sonner";
import { errorMessage, sessionImport } from "@/lib/ipc";
import { openFileDialog } from "@/lib/shell";
import type { SessionImport, SessionImportSource } from "@/types/ipc";

/** The other clients whose saved sessions the inventory can import, in the order they are offered. */
export const IMPORT_SOURCE_OPTIONS: { source: SessionImportSource; label: string; menuLabel: string }[] = [
  { source: "ssh_config", label: "SSH config", menuLabel: "~/.ssh/config" },
  { source: "putty", label: "PuTTY", menuLabel: "PuTTY (.reg)" },
  { source: "mobaxterm", label: "MobaXterm", menuLabel: "MobaXterm (.mxtsessions)" },
];

export function importSourceLabel(source: SessionImportSource): string {
  return IMPORT_SOURCE_OPTIONS.find((o) => o.source === source)?.label ?? source;
}

const FILE_DIALOGS: Partial<Record<SessionImportSource, { title: string; filters: { name: string; extensions: string[] }[] }>> = {
  putty: {
    title: "Select a PuTTY sessions .reg export",
    filters: [
      { name: "PuTTY registry export", extensions: ["reg"] },
      { name: "All files", extensions: ["*"] },
    ],
  },
  mobaxterm: {
    title: "Select a MobaXterm .mxtsessions export",
    filters: [
      { name: "MobaXterm sessions", extensions: ["mxtsessions", "ini"] },
      { name: "All files", extensions: ["*"] },
    ],
  },
};

/**
 * Reads the sessions of one source: the OpenSSH config from its default place, the others from the
 * file the user picks. Null when the user cancelled the chooser or the reading failed (after an
 * error notice).
 */
export async function beginSessionImport(source: SessionImportSource): Promise<SessionImport | null> {
  try {
    const dialog = FILE_DIALOGS[source];
    if (!dialog) return await sessionImport.sshConfig();
    const chosen = await openFileDialog({ title: dialog.title, filters: dialog.filters, multiple: false });
    if (typeof chosen !== "string" || !chosen) return null;
    return source === "putty" ? await sessionImport.putty(chosen) : await sessionImport.mobaxterm(chosen);
  } catch (err) {
    toast.error(`Could not read ${importSourceLabel(source)} sessions`, { description: errorMessage(err) });
    return null;
  }
}
