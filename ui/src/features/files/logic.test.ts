import { describe, expect, it } from "vitest";
import type { FsEntry } from "@/types/ipc";
import {
  applyArrowSelection,
  applyClickSelection,
  deleteQuestion,
  filterDroppedPaths,
  filterEntries,
  isOsJunkName,
  parseMode,
  pathsInRange,
  renameTarget,
  sortEntries,
} from "./logic";
import { withRemembered, withToggledBookmark, type FilePlace } from "./places";
import { kindFromName, resolveOpenKind } from "./ops";
import { toTextRead } from "./source";
import { languageFor } from "@/features/editor/language";

const entry = (name: string, over: Partial<FsEntry> = {}): FsEntry => ({
  name,
  path: `/d/${name}`,
  kind: "file",
  sizeBytes: 0,
  modifiedAt: null,
  permissions: 0o644,
  permissionsText: "-rw-r--r--",
  uid: 0,
  gid: 0,
  isHidden: name.startsWith("."),
  ...over,
});
const names = (es: FsEntry[]) => es.map((e) => e.name);

describe("sorting and filtering", () => {
  const dir = (name: string, over: Partial<FsEntry> = {}) => entry(name, { kind: "directory", ...over });
  const list = [entry("file10", { sizeBytes: 5 }), dir("zeta"), entry("file2", { sizeBytes: 5 }), entry("big", { sizeBytes: 99 }), dir("Alpha"), entry(".env", { sizeBytes: 1 })];

  it.each([
    ["name", true, ["Alpha", "zeta", ".env", "big", "file2", "file10"]],
    ["name", false, ["zeta", "Alpha", "file10", "file2", "big", ".env"]],
    ["size", true, ["Alpha", "zeta", ".env", "file2", "file10", "big"]],
    // Descending never lifts files above folders; equal sizes keep name order reversed with the rest.
    ["size", false, ["zeta", "Alpha", "big", "file10", "file2", ".env"]],
  ] as const)("by %s ascending=%s", (column, ascending, expected) => {
    expect(names(sortEntries(list, { column, ascending }))).toEqual(expected);
  });

  it("orders missing times as 0 and ties by name", () => {
    const es = [entry("b", { modifiedAt: 10 }), entry("a", { modifiedAt: null }), entry("c", { modifiedAt: null })];
    expect(names(sortEntries(es, { column: "modified", ascending: true }))).toEqual(["a", "c", "b"]);
  });

  it("hides dotfiles unless shown and filters by a trimmed, case-blind substring", () => {
    expect(names(filterEntries(list, false, ""))).not.toContain(".env");
    expect(names(filterEntries(list, true, "  FILE "))).toEqual(["file10", "file2"]);
    expect(names(filterEntries(list, true, "env"))).toEqual([".env"]);
  });
});

describe("selection", () => {
  const paths = ["a", "b", "c", "d"];
  const none = new Set<string>();

  it("clicks: plain, toggle, range from the anchor, range with no anchor", () => {
    expect(applyClickSelection(paths, none, null, "b", false, false)).toEqual({ selected: new Set(["b"]), anchor: "b" });
    expect(applyClickSelection(paths, new Set(["b"]), "b", "d", false, true)).toEqual({ selected: new Set(["b", "c", "d"]), anchor: "b" });
    expect(applyClickSelection(paths, new Set(["b", "c"]), "b", "c", true, false)).toEqual({ selected: new Set(["b"]), anchor: "c" });
    expect(applyClickSelection(paths, none, null, "c", false, true)).toEqual({ selected: new Set(["c"]), anchor: "c" });
  });

  it("arrows: first row from nothing, clamped at the ends, extended with Shift", () => {
    expect(applyArrowSelection(paths, none, null, null, 1, false)).toMatchObject({ selected: new Set(["a"]), cursor: "a" });
    expect(applyArrowSelection(paths, new Set(["d"]), "d", "d", 1, false)).toMatchObject({ cursor: "d" });
    expect(applyArrowSelection(paths, new Set(["a"]), "a", "a", -1, false)).toMatchObject({ cursor: "a" });
    expect(applyArrowSelection(paths, new Set(["b"]), "b", "c", 1, true)).toEqual({ selected: new Set(["b", "c", "d"]), anchor: "b", cursor: "d" });
  });

  it("ranges between rows in and out of view", () => {
    expect(pathsInRange(paths, "x", "y")).toEqual([]);
    expect(pathsInRange(paths, "x", "c")).toEqual(["c"]);
    expect(pathsInRange(paths, "d", "b")).toEqual(["b", "c", "d"]);
  });
});

describe("operations' wording and input", () => {
  it.each([
    [[entry("a.txt")], "Delete a.txt?", "There is no undo."],
    [[entry("src", { kind: "directory" })], "Delete the folder src?", "Folders go with everything inside them, and there is no undo."],
    [[entry("a.txt"), entry("src", { kind: "directory" })], "Delete 2 items?", "Folders go with everything inside them, and there is no undo."],
  ])("delete question %#", (targets, title, description) => {
    expect(deleteQuestion(targets)).toEqual({ title, description });
  });

  it.each([
    ["644", 0o644],
    [" 0755 ", 0o755],
    ["4755", 0o4755],
    ["75", null],
    ["8755", null],
    ["75555", null],
  ])("mode %j", (v, mode) => expect(parseMode(v)).toBe(mode));

  it.each([
    ["/d/a.txt", " b.txt ", "/d/b.txt"],
    ["/d/a.txt", "a.txt", null],
    ["/d/a.txt", "   ", null],
    ["/a.txt", "b", "/b"],
  ])("rename %s to %j", (path, value, to) => expect(renameTarget(path, value)).toBe(to));

  it("junk names are never uploaded", () => {
    for (const n of ["._foo", ".DS_Store", ".ds_store", "__MACOSX", "Thumbs.db", "desktop.ini", " .AppleDouble "]) expect(isOsJunkName(n)).toBe(true);
    for (const n of ["", "notes", ".env", "_foo"]) expect(isOsJunkName(n)).toBe(false);
    expect(filterDroppedPaths(["/x/.DS_Store", "/x/keep/", "/x/__MACOSX/", "C:\\a\\Thumbs.db"])).toEqual(["/x/keep/"]);
  });
});

describe("places", () => {
  const at = (path: string, side: FilePlace["side"] = "remote"): FilePlace => ({ path, side, profileId: "p" });

  it("recent: newest first, no duplicates, 20 at most, empty paths ignored", () => {
    let r: FilePlace[] = [];
    for (let i = 0; i < 21; i++) r = withRemembered(r, at(`/p${i}`));
    expect(r).toHaveLength(20);
    expect(r[0].path).toBe("/p20");
    expect(r.some((p) => p.path === "/p0")).toBe(false);
    r = withRemembered(r, at("/p5"));
    expect(r[0].path).toBe("/p5");
    expect(r.filter((p) => p.path === "/p5")).toHaveLength(1);
    expect(withRemembered(r, at(""))).toBe(r);
  });

  it("bookmarks: toggle, the 31st drops the oldest, sides are kept apart", () => {
    let b: FilePlace[] = [];
    for (let i = 0; i < 31; i++) b = withToggledBookmark(b, at(`/b${i}`));
    expect(b).toHaveLength(30);
    expect(b.some((p) => p.path === "/b0")).toBe(false);
    b = withToggledBookmark(b, at("/b3"));
    expect(b.some((p) => p.path === "/b3")).toBe(false);
    b = withToggledBookmark(b, at("/b4", "local"));
    expect(b.filter((p) => p.path === "/b4")).toHaveLength(2);
  });
});

describe("opening and reading files", () => {
  it.each([
    ["Makefile", "text"],
    [".bashrc", "text"],
    ["photo.JPG", "binary"],
    ["archive.tar.gz", "binary"],
    ["main.rs", "text"],
    ["notes", "unknown"],
    ["data.weird", "unknown"],
  ])("kind of %s", (name, kind) => expect(kindFromName(name)).toBe(kind));

  it("sniffs only unknown names, and a failed sniff counts as binary", async () => {
    let sniffed = 0;
    const ok = async () => (sniffed++, { text: true });
    expect(await resolveOpenKind(".bashrc", ok)).toBe("text");
    expect(sniffed).toBe(0);
    expect(await resolveOpenKind("notes", ok)).toBe("text");
    expect(await resolveOpenKind("notes", () => Promise.reject(new Error("x")))).toBe("binary");
  });

  it("reads the record, and treats a bare string holding U+FFFD as replaced", () => {
    expect(toTextRead({ text: "caf\uFFFD", invalidUtf8: false })).toEqual({ text: "caf\uFFFD", invalidUtf8: false });
    expect(toTextRead({ text: "x", invalidUtf8: true })).toEqual({ text: "x", invalidUtf8: true });
    expect(toTextRead("plain")).toEqual({ text: "plain", invalidUtf8: false });
    expect(toTextRead("caf\uFFFD")).toEqual({ text: "caf\uFFFD", invalidUtf8: true });
  });

  it.each([
    ["/etc/Dockerfile", "dockerfile"],
    ["/etc/nginx/nginx.conf", "nginx"],
    ["/srv/.env.production", "properties"],
    ["/etc/systemd/app.service", "properties"],
    ["/srv/default", null],
    ["/srv/.json", null],
    ["/srv/app.TS", "javascript"],
  ])("grammar of %s", (path, lang) => expect(languageFor(path)).toBe(lang));
});
