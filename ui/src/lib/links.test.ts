import { afterEach, describe, expect, it, vi } from "vitest";
import { openExternalUrl } from "./links";

afterEach(() => {
  delete window.__KAVRIN__;
  vi.restoreAllMocks();
});

describe("opening addresses from remote content", () => {
  it.each([
    ["https://example.com/docs", true],
    ["http://10.0.0.5:8080/", true],
    ["mailto:ops@example.com", true],
    ["  HTTPS://Example.com  ", true],
    ["file:///etc/passwd", false],
    ["javascript:alert(1)", false],
    ["ssh://root@host", false],
    ["/usr/bin/xterm", false],
    ["smb://share/x", false],
    ["", false],
  ])("%j goes to the opener: %s", async (address, allowed) => {
    const invoke = vi.fn(async () => null);
    window.__KAVRIN__ = { invoke };
    vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await openExternalUrl(address)).toBe(allowed);
    expect(invoke).toHaveBeenCalledTimes(allowed ? 1 : 0);
    if (allowed) expect(invoke).toHaveBeenCalledWith("plugin:opener|open_url", { url: new URL(address.trim()).toString() });
  });

  it("falls back to a new window without opener when the shell's opener fails", async () => {
    window.__KAVRIN__ = { invoke: async () => Promise.reject("no opener") };
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await openExternalUrl("https://example.com/");
    expect(open).toHaveBeenCalledWith("https://example.com/", "_blank", "noopener,noreferrer");
  });
});
