import { describe, expect, it } from "vitest";
import { buildGroups, footerText, matchesSearch, rowAddress } from "./panelModel";
import { buildOptions, formFromProfile, parseEnvironment, parsePort, PORT_RANGE_MESSAGE } from "./serverForm";
import type { Folder, ServerProfile } from "./types";

const srv = (id: string, over: Partial<ServerProfile> = {}) =>
  ({ id, label: id, host: `${id}.lan`, port: 22, username: "root", tags: [], folder: null, isFavorite: false, deletedAt: null, ...over }) as ServerProfile;
const folder = (id: string, name: string) => ({ id, name, deletedAt: null, sortOrder: 0 }) as Folder;

describe("the servers panel's lists", () => {
  it("lists a favourite in its folder too, hides folders without matches only while searching", () => {
    const servers = [srv("a", { folder: "f", isFavorite: true }), srv("b"), srv("c", { tags: ["db"] })];
    const folders = [folder("f", "Prod"), folder("g", "Empty")];
    expect(buildGroups(servers, folders, "").map((g) => [g.title, g.servers.map((s) => s.id), g.emptyText])).toEqual([
      ["Favourites", ["a"], null],
      ["Prod", ["a"], "Drop a server here"],
      ["Empty", [], "Drop a server here"],
      ["Ungrouped", ["b", "c"], "Drop a server here to ungroup it."],
    ]);
    expect(buildGroups(servers, folders, "DB").map((g) => [g.title, g.servers.map((s) => s.id)])).toEqual([["Ungrouped", ["c"]]]);
    expect(buildGroups([srv("b")], [], "").map((g) => g.title)).toEqual(["Servers"]);
  });

  it.each([
    ["label", "A", true],
    ["host", "a.LAN", true],
    ["user", "roo", true],
    ["nothing", "zzz", false],
  ])("searches by %s", (_what, text, hit) => {
    expect(matchesSearch(srv("a"), text)).toBe(hit);
  });

  it("leaves port 22 out of the address and counts the footer", () => {
    expect(rowAddress(srv("a"))).toBe("root@a.lan");
    expect(rowAddress(srv("a", { port: 2222 }))).toBe("root@a.lan:2222");
    expect(footerText(1, 0, false, null)).toBe("1 server · this device only");
    expect(footerText(3, 2, true, null)).toBe("3 servers · 2 shared · synced never");
  });
});

describe("the server form", () => {
  it.each([
    ["22", { port: 22 }],
    ["abc", { port: 22 }],
    ["", { port: 22 }],
    ["2222x", { port: 2222 }],
    [" 443", { port: 443 }],
    ["0", { error: PORT_RANGE_MESSAGE }],
    ["70000", { error: PORT_RANGE_MESSAGE }],
  ])("port %j", (text, want) => expect(parsePort(text)).toEqual(want));

  it("parses environment lines: comments, lines without a name or '=' skipped, the last one wins", () => {
    expect(parseEnvironment("A=1\n# c\n=x\nnoequals\n  B = two words \nA=2")).toEqual({ A: "2", B: "two words" });
  });

  it("keeps options it does not edit and removes cleared ones", () => {
    const existing = { port_forwards: [{ kind: "local" as const, bindPort: 8080 }], keepalive_seconds: 10, mystery: 1 };
    const form = { ...formFromProfile(undefined, null), keepalive: "x", connectTimeout: "15", startupCommands: " ls \n\n", autoReconnect: false };
    expect(buildOptions(existing, form)).toEqual({
      port_forwards: existing.port_forwards,
      mystery: 1,
      connect_timeout_seconds: 15,
      startup_commands: ["ls"],
      auto_reconnect: false,
    });
  });
});
