// Turning the chosen hosts of an import into inventory servers: one server per distinct alias, keys
// sealed in the vault, jump hosts resolved among the chosen hosts first and then in the inventory.

import { toast } from "sonner";
import { liveServers, newId, saveServer, useInventoryStore } from "@/features/inventory/store";
import type { PortForwardSpec, ServerProfile } from "@/features/inventory/types";
import { vault } from "@/features/inventory/vault";
import type { ImportedForward, ImportedHost, SessionImportSource } from "@/types/ipc";
import { importSourceLabel } from "./sessionImport";

export const isPpk = (file: string | null | undefined): boolean => !!file && file.toLowerCase().endsWith(".ppk");

/** A .ppk key the core could not convert: imported without it, and counted. */
export const skipsPpk = (h: ImportedHost): boolean => !h.privateKey && isPpk(h.identityFile);

/** The key of one forward in the selection of forwards that open on connect. */
export const forwardKey = (alias: string, index: number): string => `${alias}\u0000${index}`;

/**
 * The bare name of a jump entry ("bob@gw:2222", "gw:2222" and "[gw]:2222" → "gw") and the entry
 * itself (the first hop of a chain). A name with more than one colon is an IPv6 address, kept whole.
 */
export function jumpNames(proxyJump: string): { entry: string; bare: string } {
  const entry = (proxyJump.split(",")[0] ?? "").trim();
  const address = entry.slice(entry.lastIndexOf("@") + 1);
  if (address.startsWith("[")) {
    const end = address.indexOf("]");
    return { entry, bare: end > 0 ? address.slice(1, end) : address };
  }
  const colons = address.split(":").length - 1;
  return { entry, bare: colons === 1 ? (address.split(":")[0] ?? "") : address };
}

/**
 * Where a jump entry leads: one of the chosen hosts (by alias) first, then a live server of the
 * inventory; the dialog shows the same answer as the import saves.
 */
export function jumpTarget(proxyJump: string | null, chosen: ReadonlySet<string>, servers: ServerProfile[]): { alias: string } | { server: ServerProfile } | null {
  if (!proxyJump) return null;
  const { entry, bare } = jumpNames(proxyJump);
  if (bare && chosen.has(bare)) return { alias: bare };
  const hit = servers.find((s) => s.label === bare || s.host === bare || s.label === entry);
  return hit ? { server: hit } : null;
}

function resolveJump(proxyJump: string | null, ids: Map<string, string>, servers: ServerProfile[]): string | null {
  const target = jumpTarget(proxyJump, new Set(ids.keys()), servers);
  if (!target) return null;
  return "alias" in target ? ids.get(target.alias)! : target.server.id;
}

function mapForward(f: ImportedForward, autoStart: boolean): PortForwardSpec | null {
  if (f.kind === "dynamic") return { kind: "dynamic", bindHost: f.bindHost, bindPort: f.bindPort, autoStart };
  if (f.kind !== "local" && f.kind !== "remote") return null;
  const spec: PortForwardSpec = { kind: f.kind, bindHost: f.bindHost, bindPort: f.bindPort, autoStart };
  if (f.targetHost != null) spec.targetHost = f.targetHost;
  if (f.targetPort != null) spec.targetPort = f.targetPort;
  return spec;
}

export interface ImportChoice {
  hosts: ImportedHost[];
  source: SessionImportSource;
  /** The aliases the user kept. */
  selected: ReadonlySet<string>;
  /** The forwards (by `forwardKey`) the user asked to open on every connect; the others are saved off. */
  autoStart: ReadonlySet<string>;
}

/**
 * Saves the chosen hosts. False when nothing was saved and the dialog stays (nothing chosen, or
 * the vault did not open for the keys); true once the servers are saved.
 */
export async function importChosenHosts({ hosts, source, selected, autoStart }: ImportChoice): Promise<boolean> {
  // A host whose address could not be read is never saved, whatever the selection says.
  const chosen = hosts.filter((h) => selected.has(h.alias) && !h.hostNote);
  if (chosen.length === 0) {
    toast.error("Select at least one host");
    return false;
  }
  if (chosen.some((h) => h.privateKey) && !vault.isUnlocked() && !(await vault.ensureUnlocked())) return false;
  // Hosts sharing an alias become one server: the later one in the list is the one kept.
  const byAlias = new Map<string, ImportedHost>();
  for (const h of chosen) byAlias.set(h.alias, h);
  const ids = new Map<string, string>();
  for (const alias of byAlias.keys()) ids.set(alias, newId());
  // Every key is sealed before the first save, and the saves then run without a pause between
  // them: the window draws the inventory once, not once a server.
  const sealed = new Map<string, string>();
  for (const [alias, h] of byAlias) {
    const id = ids.get(alias)!;
    if (h.privateKey) sealed.set(alias, await vault.encrypt(id, { privateKey: h.privateKey }));
  }
  const servers = liveServers(useInventoryStore.getState());
  let saved = 0;
  let skipped = 0;
  for (const [alias, h] of byAlias) {
    const id = ids.get(alias)!;
    if (skipsPpk(h)) skipped += 1;
    const forwards = h.forwards.flatMap((f, i) => mapForward(f, autoStart.has(forwardKey(alias, i))) ?? []);
    saveServer({
      id,
      label: alias,
      host: h.host,
      port: h.port,
      username: h.username,
      authMethod: h.privateKey ? "private_key" : "agent",
      secretCiphertext: sealed.get(alias) ?? "",
      jumpHost: resolveJump(h.proxyJump, ids, servers),
      options: { ...(forwards.length ? { port_forwards: forwards } : {}), auto_reconnect: true },
    });
    saved += 1;
  }
  const label = importSourceLabel(source);
  const title = `Imported ${saved} ${saved === 1 ? "host" : "hosts"} from ${label}`;
  if (skipped > 0) {
    const keys = skipped === 1 ? "key" : "keys";
    toast.success(title, { description: `${skipped} PuTTY .ppk ${keys} skipped — install puttygen or use the SSH agent.` });
  } else {
    toast.success(title);
  }
  return true;
}
