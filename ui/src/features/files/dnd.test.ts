import { describe, expect, it } from "vitest";
import {
  clearActiveDrag,
  eventPointToCss,
  isOsFileDrag,
  normalizeDroppedPath,
  paneJobsNotice,
  planPaneJobs,
  setActiveDrag,
  takeDrop,
  FOLDER_INTO_ITSELF,
} from "./dnd";
import { archiveNameError, compressDefaults, newFileError, queuedNotice } from "./logic";
import type { FsEntry } from "@/types/ipc";

describe("moving and copying within a pane", () => {
  it.each([
    // A folder into itself or below it is refused whatever the modifier.
    [["/srv/app"], "/srv/app", false, { error: FOLDER_INTO_ITSELF }],
    [["/srv/app", "/srv/x.txt"], "/srv/app/lib", true, { error: FOLDER_INTO_ITSELF }],
    // A sibling whose name merely starts the same is no descendant.
    [["/srv/app"], "/srv/apple", false, { jobs: [{ from: "/srv/app", to: "/srv/apple/app" }] }],
    // Moving onto the folder that holds it does nothing; copying there copies onto its own name.
    [["/srv/a.txt"], "/srv", false, { jobs: [] }],
    [["/srv/a.txt"], "/srv", true, { jobs: [{ from: "/srv/a.txt", to: "/srv/a.txt" }] }],
    [["/srv/a.txt", "/srv/sub/b.txt"], "/srv", false, { jobs: [{ from: "/srv/sub/b.txt", to: "/srv/b.txt" }] }],
    [["/a.txt"], "/", true, { jobs: [{ from: "/a.txt", to: "/a.txt" }] }],
  ] as const)("%j onto %s (copy %s)", (paths, target, copy, plan) => {
    expect(planPaneJobs([...paths], target, copy)).toEqual(plan);
  });

  it("says what happened", () => {
    expect(paneJobsNotice([{ from: "/a/x.txt", to: "/b/x.txt" }], false)).toBe("Moved x.txt");
    expect(paneJobsNotice([{ from: "/a/x", to: "/b/x" }, { from: "/a/y", to: "/b/y" }], true)).toBe("Copied 2 items");
  });
});

describe("files dropped in from the desktop", () => {
  it.each([
    ["  /home/u/a.txt ", "/home/u/a.txt"],
    ["file:///home/u/My%20Notes.txt", "/home/u/My Notes.txt"],
    ["file:///tmp/%C3%A9t%C3%A9", "/tmp/été"],
    ["# a comment from a uri-list", null],
    ["   ", null],
  ])("%j reads as %j", (text, path) => expect(normalizeDroppedPath(text)).toBe(path));

  it("turns device pixels into window points; a nonsense factor counts as 1", () => {
    expect(eventPointToCss({ x: 200, y: 100 }, 2)).toEqual({ x: 100, y: 50 });
    expect(eventPointToCss({ x: 200, y: 100 }, 0)).toEqual({ x: 200, y: 100 });
    expect(eventPointToCss({ x: 200, y: 100 }, -1)).toEqual({ x: 200, y: 100 });
  });

  it("takes the same drop once within 800 ms, and again after", () => {
    const t = { side: "remote" as const, sessionId: "s1", path: "/srv" };
    expect(takeDrop(["/a", "/b"], t, 10_000)).toBe(true);
    expect(takeDrop(["/a", "/b"], t, 10_500)).toBe(false);
    expect(takeDrop(["/a", "/b"], { ...t, path: "/srv/x" }, 10_600)).toBe(true);
    expect(takeDrop(["/a", "/b"], { ...t, path: "/srv/x" }, 11_500)).toBe(true);
  });

  it("tells desktop drags from our own rows", () => {
    const dt = (...types: string[]) => ({ types }) as unknown as DataTransfer;
    expect(isOsFileDrag(dt("Files"))).toBe(true);
    expect(isOsFileDrag(dt("text/uri-list"))).toBe(true);
    expect(isOsFileDrag(dt("text/plain"))).toBe(false);
    expect(isOsFileDrag(dt("Files", "application/x-kavrin-local"))).toBe(false);
    setActiveDrag({ side: "remote", sessionId: "s1", paths: ["/a"] });
    expect(isOsFileDrag(dt("Files"))).toBe(false);
    clearActiveDrag();
  });
});

describe("the frame's prompts", () => {
  const f = (path: string, kind: FsEntry["kind"] = "file") => ({ path, name: path.split("/").pop()!, kind }) as FsEntry;

  it("suggests an archive beside the first target", () => {
    expect(compressDefaults([f("/srv/app", "directory")])).toEqual({ title: "Compress app", folder: "/srv", name: "app.tar.gz" });
    expect(compressDefaults([f("/srv/a"), f("/srv/b")])).toEqual({ title: "Compress 2 entries", folder: "/srv", name: "archive.tar.gz" });
  });

  it.each([
    ["site.tar.gz", null],
    [" SITE.TGZ ", null],
    ["a.tar", null],
    ["a.Zip", null],
    ["a.gz", "Use a .tar.gz, .tgz, .tar or .zip name."],
    ["tar.gz.txt", "Use a .tar.gz, .tgz, .tar or .zip name."],
  ])("archive name %j", (v, err) => expect(archiveNameError(v)).toBe(err));

  it("refuses a new file over an existing name or outside the folder", () => {
    expect(newFileError("notes.txt", ["a"])).toBeNull();
    expect(newFileError(" a ", ["a"])).toBe("a already exists.");
    expect(newFileError("x/y", [])).toBe("Enter a name without “/”.");
    expect(newFileError("..", [])).toBe("Enter a name without “/”.");
  });

  it("counts queued entries", () => {
    expect(queuedNotice(1)).toBe("Queued 1 entry");
    expect(queuedNotice(3)).toBe("Queued 3 entries");
  });
});
