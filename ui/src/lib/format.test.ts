import { describe, expect, it } from "vitest";
import {
  basename,
  cdCommand,
  fileExtension,
  formatBitrate,
  formatBytes,
  formatCappedCount,
  formatRelative,
  formatTimestamp,
  formatUptime,
  isArchiveName,
  isUnderPath,
  isWindowsPath,
  joinPath,
  parentPath,
  pathSegments,
  posixQuote,
} from "./format";

describe("sizes and counts", () => {
  it.each([
    [1536, undefined, "1.5 KB"],
    [1023, undefined, "1023 B"],
    [1048575, undefined, "1024.0 KB"],
    [0, undefined, "0 B"],
    [-5, undefined, "0 B"],
    [Number.NaN, undefined, "0 B"],
    [1024 ** 6, undefined, "1024.0 PB"],
    [5 * 1024 ** 3, 2, "5.00 GB"],
  ])("formatBytes(%s, %s) = %s", (n, d, out) => {
    expect(formatBytes(n, d)).toBe(out);
  });

  it("formatBitrate writes whole units per second", () => {
    expect(formatBitrate(1536)).toBe("2 KB/s");
    expect(formatBitrate(0)).toBe("0 B/s");
  });

  it.each([
    [150, "99+"],
    [99.9, "99"],
    [0, "0"],
    [-1, "0"],
    [Infinity, "0"],
  ])("formatCappedCount(%s) = %s", (n, out) => expect(formatCappedCount(n)).toBe(out));

  it.each([
    [86400 + 3600 + 60, "1d 1h"],
    [3599, "59m"],
    [3600 + 120, "1h 2m"],
    [0, "—"],
  ])("formatUptime(%s) = %s", (n, out) => expect(formatUptime(n)).toBe(out));
});

describe("times", () => {
  it("formatTimestamp gives a dash for missing or invalid times", () => {
    expect(formatTimestamp(null)).toBe("—");
    expect(formatTimestamp("not a date")).toBe("—");
    expect(formatTimestamp(0)).not.toBe("—");
  });

  it.each([
    [-30, "second"],
    [-5 * 60, "minute"],
    [-3 * 3600, "hour"],
    [-2 * 86400, "day"],
    [-45 * 86400, "month"],
    [-400 * 86400, "year"],
  ])("formatRelative %s s ago speaks in %ss", (delta, unit) => {
    const now = Date.UTC(2026, 0, 1);
    const rtf = new Intl.RelativeTimeFormat(undefined, { numeric: "auto" });
    const amount = unit === "second" ? delta : unit === "minute" ? delta / 60 : unit === "hour" ? delta / 3600 : unit === "day" ? delta / 86400 : unit === "month" ? Math.round(delta / (30 * 86400)) : Math.round(delta / (360 * 86400));
    expect(formatRelative(new Date(now + delta * 1000).toISOString(), now)).toBe(rtf.format(amount, unit as Intl.RelativeTimeFormatUnit));
  });

  it("formatRelative says never for missing or invalid times", () => {
    expect(formatRelative(null)).toBe("never");
    expect(formatRelative("garbage")).toBe("never");
  });
});

describe("paths", () => {
  it.each([
    ["/var/log/", "/var"],
    ["/var", "/"],
    ["/", "/"],
    ["", "/"],
    ["var", "/"],
    ["C:\\Users\\me", "C:\\Users"],
    ["C:\\Users", "C:\\"],
    ["C:", "C:\\"],
    ["C:/", "C:\\"],
    ["C:\\Users\\", "C:\\"],
    ["dir\\file", "dir"],
  ])("parentPath(%j) = %j", (p, out) => expect(parentPath(p)).toBe(out));

  it.each([
    ["/var/log/", "log"],
    ["/", "/"],
    ["", "/"],
    ["C:\\", "C:\\"],
    ["C:\\Users\\me", "me"],
    ["name", "name"],
  ])("basename(%j) = %j", (p, out) => expect(basename(p)).toBe(out));

  it.each([
    ["", "a", "/a"],
    ["/", "a", "/a"],
    ["/srv/", "a", "/srv/a"],
    ["/srv", "a", "/srv/a"],
    ["C:", "x", "C:\\x"],
    ["C:\\data\\", "x", "C:\\data\\x"],
    ["/", "C:\\x", "C:\\x"],
  ])("joinPath(%j, %j) = %j", (a, b, out) => expect(joinPath(a, b)).toBe(out));

  it.each([
    ["/srv/app2", "/srv/app", false],
    ["/srv/app/x", "/srv/app", true],
    ["/srv/app", "/srv/app/", true],
    ["/anything", "/", true],
    ["relative", "/", false],
    ["/Srv/app", "/srv", false],
    ["c:\\data\\x", "C:\\Data", true],
    ["C:/Data/x", "c:\\data", true],
    ["D:\\x", "C:\\", false],
    ["C:\\x\\y", "C:\\", true],
  ])("isUnderPath(%j, %j) = %s", (p, a, out) => expect(isUnderPath(p, a)).toBe(out));

  it("pathSegments for POSIX and Windows", () => {
    expect(pathSegments("/srv/app")).toEqual([
      { name: "/", path: "/" },
      { name: "srv", path: "/srv" },
      { name: "app", path: "/srv/app" },
    ]);
    expect(pathSegments("C:/Users/me")).toEqual([
      { name: "C:", path: "C:\\" },
      { name: "Users", path: "C:\\Users" },
      { name: "me", path: "C:\\Users\\me" },
    ]);
    expect(pathSegments("share\\dir")).toEqual([{ name: "share\\dir", path: "share\\dir" }]);
  });

  it.each([
    ["a.TXT", "txt"],
    [".bashrc", ""],
    ["archive.tar.gz", "gz"],
    ["noext", ""],
  ])("fileExtension(%j) = %j", (n, out) => expect(fileExtension(n)).toBe(out));

  it("recognises archives and Windows paths", () => {
    expect(["a.tar.gz", "A.TGZ", "b.tar", "c.zip"].every(isArchiveName)).toBe(true);
    expect(isArchiveName("c.gz")).toBe(false);
    expect(isWindowsPath("C:\\x")).toBe(true);
    expect(isWindowsPath("/home/x")).toBe(false);
  });

  it("quotes for the shells", () => {
    expect(posixQuote("it's")).toBe("'it'\\''s'");
    expect(cdCommand("/srv/it's here", false)).toBe("cd '/srv/it'\\''s here'");
    expect(cdCommand('C:\\a "b"', true)).toBe('cd /d "C:\\a ""b"""');
  });
});
