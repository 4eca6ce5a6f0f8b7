// The save dialog proposing a file in the home folder, where a user looks for what was saved.

import { local } from "./ipc";
import { saveFileDialog, type FileFilter } from "./shell";

/** The chosen path, or null when cancelled; without a home folder the dialog starts where it likes. */
export async function saveInHome(title: string, fileName: string, filters?: FileFilter[]): Promise<string | null> {
  let folder = "";
  try {
    folder = await local.home();
  } catch {
    // the bare name below
  }
  return saveFileDialog({ title, defaultPath: folder ? `${folder.replace(/\/+$/, "")}/${fileName}` : fileName, filters });
}
