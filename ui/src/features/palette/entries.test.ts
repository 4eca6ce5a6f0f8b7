import { describe, expect, it, vi } from "vitest";
import { buildPaletteEntries, filterEntries, startsGroup, vaultEntryLabel, type PaletteHandlers, type PaletteInputs } from "./entries";

const handlers = new Proxy({} as PaletteHandlers, { get: (_t, k) => (k === "icon" ? undefined : vi.fn()) });

const inputs = (over: Partial<PaletteInputs> = {}): PaletteInputs => ({
  servers: [
    { id: "s1", label: "web", username: "deploy", host: "web.example" },
    { id: "s2", label: "db", username: "root", host: "sshbox.example" },
  ],
  sessionActive: false,
  snippets: [{ id: "n1", name: "restart", command: "sudo systemctl restart {{service}}" }],
  deployTargets: [{ id: "d1", name: "site", remotePath: "/srv/site" }],
  vaultLabel: "Enable vault protection",
  dualPane: false,
  mac: false,
  importSources: [{ source: "ssh_config", label: "SSH config", menuLabel: "~/.ssh/config" }],
  ...over,
});

const labels = (i: PaletteInputs, q = "") => filterEntries(buildPaletteEntries(i, handlers), q).map((a) => a.label);

describe("palette entries", () => {
  it("lists the entries in their fixed order, with session entries only while a session is active", () => {
    expect(labels(inputs())).toEqual([
      "Kavrin AI",
      "This computer",
      "web",
      "db",
      "Add a server",
      "Import from SSH config",
      "Enable vault protection",
      "Show the local file pane",
      "Open settings",
      "Keyboard shortcuts",
    ]);
    const active = buildPaletteEntries(inputs({ sessionActive: true, dualPane: true }), handlers);
    expect(active.map((a) => [a.group, a.label, a.hint])).toEqual(
      expect.arrayContaining([
        ["Session", "New terminal in this session", "Ctrl+T"],
        ["Session", "Command history", "Ctrl+Shift+H"],
        ["Snippets", "restart", "sudo systemctl restart {{service}}"],
        ["Deploy", "Deploy site", "/srv/site"],
        ["General", "Hide the local file pane", undefined],
        ["General", "Open settings", "Ctrl+,"],
      ]),
    );
    expect(buildPaletteEntries(inputs({ sessionActive: true, mac: true }), handlers).find((a) => a.id === "history")?.hint).toBe("⌘⇧H");
  });

  it("matches the query as one piece of label and hint, in any case", () => {
    expect(labels(inputs(), "  SSH ")).toEqual(["This computer", "db", "Import from SSH config"]);
    expect(labels(inputs(), "deploy@")).toEqual(["web"]);
    expect(labels(inputs(), "web example")).toEqual([]);
    expect(labels(inputs(), "?")).toEqual(["Keyboard shortcuts"]);
  });

  it("heads each stretch of a group, so a group can head more than one", () => {
    const shown = buildPaletteEntries(inputs({ sessionActive: true }), handlers);
    const heads = shown.filter((_, i) => startsGroup(shown, i)).map((a) => a.group);
    expect(heads).toEqual(["Session", "Connect", "Session", "Snippets", "Deploy", "General"]);
  });

  it("names the vault entry by the vault's state", () => {
    expect([vaultEntryLabel("off", true, true), vaultEntryLabel("pin", false, false), vaultEntryLabel("pin", true, true), vaultEntryLabel("password", true, false)]).toEqual([
      "Enable vault protection",
      "Enable vault protection",
      "Lock the vault",
      "Unlock the vault",
    ]);
  });
});
