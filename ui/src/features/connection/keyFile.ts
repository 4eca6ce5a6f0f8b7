// Reading a private key the user points at, for the server dialog and the credentials prompt alike.

import { local } from "@/lib/ipc";
import { openFileDialog } from "@/lib/shell";
import { expandHome } from "./credentials";

export const KEY_PLACEHOLDER = "-----BEGIN OPENSSH PRIVATE KEY-----";

/** A key file's text, or nothing when it cannot be read or is empty. */
export async function readKeyFile(path: string): Promise<string | undefined> {
  try {
    const { text } = await local.readText(await expandHome(path));
    return text.trim() ? text : undefined;
  } catch {
    return undefined;
  }
}

/** The chooser starts where keys live, ~/.ssh, which is itself hidden: hidden files are listed. */
export async function chooseKeyFile(): Promise<string | null> {
  try {
    const picked = await openFileDialog({
      title: "Choose an OpenSSH private key",
      multiple: false,
      defaultPath: await expandHome("~/.ssh"),
      showHidden: true,
    });
    return typeof picked === "string" ? picked : Array.isArray(picked) ? (picked[0] ?? null) : null;
  } catch {
    return null;
  }
}
