import type { SessionImportSource } from "@/types/ipc";

/** The other clients whose saved sessions the inventory can import, in the order they are offered. */
export const IMPORT_SOURCE_OPTIONS: { source: SessionImportSource; label: string; hint: string }[] = [
  { source: "ssh_config", label: "SSH config", hint: "~/.ssh/config" },
  { source: "putty", label: "PuTTY", hint: "PuTTY (.reg)" },
  { source: "mobaxterm", label: "MobaXterm", hint: "MobaXterm (.mxtsessions)" },
];
