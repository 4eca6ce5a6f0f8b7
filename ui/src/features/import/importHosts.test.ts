import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
vi.mock("sonner", () => import("@/test/toastMock"));
import { toasts } from "@/test/toastMock";
import { DEFAULT_INVENTORY, useInventoryStore } from "@/stores/inventory";
import { whenHydrated } from "@/stores/persist";
import { liveServers, saveServer, deleteServer } from "@/features/inventory/store";
import { provideVault, type VaultAccess } from "@/features/inventory/vault";
import type { ServerProfile } from "@/features/inventory/types";
import type { ImportedHost } from "@/types/ipc";
import { forwardKey, importChosenHosts, jumpNames } from "./importHosts";
import { importedHost as host, TEST_KEY as KEY } from "./testKit";



let unlocked = true;
let unlockAnswer = true;
const vaultCalls = { ensure: 0, encrypt: [] as string[] };
const testVault: VaultAccess = {
  isUnlocked: () => unlocked,
  ensureUnlocked: async () => {
    vaultCalls.ensure += 1;
    unlocked = unlockAnswer;
    return unlockAnswer;
  },
  protectionLevel: () => "low",
  keyMissing: () => false,
  encrypt: async (id, s) => {
    if (!unlocked) throw new Error("The vault is locked.");
    vaultCalls.encrypt.push(id);
    return JSON.stringify({ id, s });
  },
  decrypt: async (_id, t) => JSON.parse(t).s,
};

beforeEach(async () => {
  await whenHydrated(useInventoryStore);
  useInventoryStore.setState({ ...DEFAULT_INVENTORY, dirty: { servers: [], folders: [], snippets: [], deployTargets: [], gitCheckouts: [], knownHosts: [] } });
  unlocked = true;
  unlockAnswer = true;
  vaultCalls.ensure = 0;
  vaultCalls.encrypt = [];
  toasts.length = 0;
  provideVault(testVault);
});
afterEach(() => provideVault(null));

const run = (hosts: ImportedHost[], selected = hosts.map((h) => h.alias), autoStart: string[] = [], source: "putty" | "ssh_config" | "mobaxterm" = "ssh_config") =>
  importChosenHosts({ hosts, source, selected: new Set(selected), autoStart: new Set(autoStart) });

const byLabel = (label: string): ServerProfile => {
  const found = liveServers().filter((s) => s.label === label);
  expect(found, label).toHaveLength(1);
  return found[0]!;
};

describe("importing the chosen hosts", () => {
  it("saves keys sealed with the server's id, others for the agent, and resolves jump hosts in any order", async () => {
    const ok = await run([
      host("inner", { proxyJump: "ops@gw:2222,far", privateKey: KEY, identityFile: "/home/me/.ssh/id" }),
      host("nokey", { identityFile: "/home/me/.ssh/missing" }),
      host("gw", { port: 2222, username: "ops" }),
      host("skipped"),
    ], ["inner", "nokey", "gw"]);
    expect(ok).toBe(true);
    const inner = byLabel("inner");
    const gw = byLabel("gw");
    expect(inner).toMatchObject({ host: "inner.example", port: 22, username: "deploy", authMethod: "private_key", jumpHost: gw.id });
    expect(JSON.parse(inner.secretCiphertext)).toEqual({ id: inner.id, s: { privateKey: KEY } });
    expect(byLabel("nokey")).toMatchObject({ authMethod: "agent", secretCiphertext: "", jumpHost: null, options: { auto_reconnect: true } });
    expect(gw).toMatchObject({ port: 2222, username: "ops", authMethod: "agent" });
    expect(liveServers().map((s) => s.label).sort()).toEqual(["gw", "inner", "nokey"]);
    expect(vaultCalls.ensure).toBe(0);
    expect(toasts).toEqual([["success", "Imported 3 hosts from SSH config", undefined]]);
  });

  it("resolves a jump host through the inventory by label or address, never a deleted server", async () => {
    const byName = saveServer({ label: "gw", host: "10.0.0.1" });
    const byAddress = saveServer({ label: "Bastion", host: "bastion.lan" });
    const gone = saveServer({ label: "old", host: "old.lan" });
    deleteServer(gone.id);
    const cases: [string, string | null][] = [
      ["bob@gw:2222", byName.id],
      ["gw:2222", byName.id],
      ["[bastion.lan]:22", byAddress.id],
      ["bastion.lan:2200", byAddress.id],
      ["bastion.lan", byAddress.id],
      ["Bastion", byAddress.id],
      ["old", null],
      ["old.lan", null],
      ["nowhere", null],
      ["", null],
    ];
    for (const [jump, want] of cases) {
      await run([host(`via-${jump}`, { proxyJump: jump })]);
      expect(byLabel(`via-${jump}`).jumpHost, jump).toBe(want);
    }
    expect(jumpNames(" bob@x@gw:22 , next")).toEqual({ entry: "bob@x@gw:22", bare: "gw" });
  });

  it("saves forwards off unless ticked", async () => {
    await run(
      [
        host("f", {
          forwards: [
            { kind: "local", bindHost: "127.0.0.1", bindPort: 8080, targetHost: "localhost", targetPort: 80 },
            { kind: "remote", bindHost: "127.0.0.1", bindPort: 9000, targetHost: "", targetPort: 81 },
            { kind: "dynamic", bindHost: "127.0.0.1", bindPort: 1080, targetHost: null, targetPort: null },
          ],
        }),
        host("none"),
      ],
      undefined,
      [forwardKey("f", 1)],
    );
    expect(byLabel("f").options.port_forwards).toEqual([
      { kind: "local", bindHost: "127.0.0.1", bindPort: 8080, targetHost: "localhost", targetPort: 80, autoStart: false },
      { kind: "remote", bindHost: "127.0.0.1", bindPort: 9000, targetHost: "", targetPort: 81, autoStart: true },
      { kind: "dynamic", bindHost: "127.0.0.1", bindPort: 1080, autoStart: false },
    ]);
    expect(byLabel("none").options).toEqual({ auto_reconnect: true });
  });

  it("asks the vault only for keys, and stops with the dialog open when it stays locked", async () => {
    unlocked = false;
    expect(await run([host("a")])).toBe(true);
    expect(vaultCalls.ensure).toBe(0);
    unlockAnswer = false;
    expect(await run([host("k", { privateKey: KEY })])).toBe(false);
    expect(vaultCalls.ensure).toBe(1);
    expect(liveServers().map((s) => s.label)).toEqual(["a"]);
    expect(toasts).toEqual([["success", "Imported 1 host from SSH config", undefined]]);
    unlockAnswer = true;
    expect(await run([host("k", { privateKey: KEY })])).toBe(true);
    expect(byLabel("k").authMethod).toBe("private_key");
  });

  it("refuses an empty choice and counts servers saved, with skipped .ppk keys", async () => {
    expect(await run([host("a")], [])).toBe(false);
    expect(toasts).toEqual([["error", "Select at least one host", undefined]]);
    toasts.length = 0;
    await run(
      [host("p1", { identityFile: "C:\\k\\one.PPK" }), host("p2", { identityFile: "two.ppk" }), host("p3", { identityFile: "three.ppk" })],
      undefined,
      [],
      "putty",
    );
    expect(toasts).toEqual([["success", "Imported 3 hosts from PuTTY", { description: "3 PuTTY .ppk keys skipped — install puttygen or use the SSH agent." }]]);
    toasts.length = 0;
    // Two chosen hosts with one alias are one server: the later one is kept, and counted once.
    await run([host("twin", { host: "first.example", identityFile: "x.ppk" }), host("twin", { host: "second.example", identityFile: "y.ppk" })], undefined, [], "putty");
    expect(byLabel("twin").host).toBe("second.example");
    expect(toasts).toEqual([["success", "Imported 1 host from PuTTY", { description: "1 PuTTY .ppk key skipped — install puttygen or use the SSH agent." }]]);
    toasts.length = 0;
    // A host whose address could not be read is not saved even when chosen.
    const odd = host("odd", { host: "10.0.0.%p", hostNote: "HostName 10.0.0.%p holds %p, which cannot be expanded here" });
    expect(await run([odd])).toBe(false);
    expect(toasts).toEqual([["error", "Select at least one host", undefined]]);
    await run([odd, host("fine")]);
    expect(liveServers().some((s) => s.label === "odd")).toBe(false);
    expect(byLabel("fine").host).toBe("fine.example");
  });
});
