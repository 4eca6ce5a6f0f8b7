// Opening addresses in the system browser. Addresses from remote content
// (server output, recipe panels, cloud answers) are untrusted: only http,
// https and mailto leave the window, so a link can never launch a local
// program or open a file through the opener.

import { openUrl } from "./shell";

const ALLOWED_PROTOCOLS = new Set(["http:", "https:", "mailto:"]);

export function isSafeExternalUrl(address: string): boolean {
  try {
    return ALLOWED_PROTOCOLS.has(new URL(address.trim()).protocol);
  } catch {
    return false;
  }
}

/** Opens the address; answers false when it was refused as unsafe. */
export async function openExternalUrl(address: string): Promise<boolean> {
  if (!isSafeExternalUrl(address)) {
    console.warn("refused to open a non-web address", address);
    return false;
  }
  const url = new URL(address.trim()).toString();
  try {
    await openUrl(url);
  } catch {
    window.open(url, "_blank", "noopener,noreferrer");
  }
  return true;
}
