import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ChatMarkdown } from "./ChatMarkdown";
import { buildToolPreview } from "./preview";
import { ToolCard } from "./ToolCard";
import type { ChatLine, ToolStatus } from "./types";

afterEach(() => {
  delete window.__KAVRIN__;
  vi.restoreAllMocks();
});

const toolLine = (status: ToolStatus, preview: ChatLine["preview"]): ChatLine => ({ role: "tool", text: "Running a command", tool: "remote_exec", toolStatus: status, preview });
const exec = (output: string) => buildToolPreview({ name: "remote_exec", args: { command: "ls /srv" }, output });
const many = (n: number) => Array.from({ length: n }, (_, k) => `row ${k}`).join("\n");

describe("ToolCard", () => {
  it.each([
    ["exit 2\nboom", "exit 2", "k-tool-error"],
    ["exit 0\nok", "exit 0", "k-tool-faint"],
  ])("shows a command's exit code %j in its colour", (output, label, cls) => {
    render(<ToolCard line={toolLine("ok", exec(output))} />);
    expect(screen.getByText(label)).toHaveClass(cls);
    expect(screen.getByText("✓")).toHaveClass("k-tool-ok");
    expect(screen.getByText("ls /srv")).toBeInTheDocument();
  });

  it.each([
    ["a short command", "ok", exec("exit 0\nfine"), true],
    ["a command of 40 lines", "ok", exec(`exit 0\n${many(40)}`), false],
    ["a running command", "running", exec(""), true],
    ["a long file", "ok", buildToolPreview({ name: "read_remote_file", args: { path: "/a" }, output: many(30) }), false],
    ["a short file", "ok", buildToolPreview({ name: "read_remote_file", args: { path: "/a" }, output: many(3) }), true],
    ["a long text after an error", "error", buildToolPreview({ name: "docker_ps", args: {}, output: `Error: ${"x".repeat(500)}` }), true],
    ["a long text", "ok", buildToolPreview({ name: "enable_tools", args: {}, output: "y".repeat(500) }), false],
  ] as const)("%s starts %s", (_, status, preview, open) => {
    render(<ToolCard line={toolLine(status, preview)} />);
    expect(screen.getByRole("button")).toHaveAttribute("aria-expanded", String(open));
  });

  it("flips its body on a click and keeps the user's choice when the call ends", () => {
    const { rerender } = render(<ToolCard line={toolLine("running", exec(""))} />);
    const head = screen.getByRole("button");
    expect(head).toHaveAttribute("aria-expanded", "true");
    fireEvent.click(head);
    expect(head).toHaveAttribute("aria-expanded", "false");
    rerender(<ToolCard line={toolLine("ok", exec("exit 0\nfine"))} />);
    expect(head).toHaveAttribute("aria-expanded", "false");
    fireEvent.click(head);
    expect(within(screen.getByTestId("tool-output")).getByText(/fine/)).toBeInTheDocument();
  });

  it("draws a diff with line numbers, signs, skip rows and its counts", () => {
    const previous = Array.from({ length: 20 }, (_, k) => `l${k + 1}`).join("\n");
    const preview = buildToolPreview({ name: "write_remote_file", args: { path: "/etc/app.conf", contents: previous.replace("l10", "ten") }, output: "Wrote /etc/app.conf", previous });
    render(<ToolCard line={toolLine("ok", preview)} />);
    expect(screen.getByText("+1")).toHaveClass("k-tool-ok");
    expect(screen.getByText("−1")).toHaveClass("k-tool-error");
    const diff = screen.getByTestId("tool-diff");
    expect(within(diff).getByText("··· 6 unchanged lines")).toBeInTheDocument();
    expect(within(diff).getByText("··· 7 unchanged lines")).toBeInTheDocument();
    const del = diff.querySelector('[data-type="del"]')!;
    expect(del).toHaveClass("k-tool-diff-del");
    expect(del.textContent).toBe("10−l10");
    expect(diff.querySelector('[data-type="add"]')!.textContent).toBe("10+ten");
  });

  it("separates standard error, says when there is no output, and marks a clipped preview once", () => {
    const both = buildToolPreview({ name: "remote_exec", args: { command: "x" }, output: "", stdout: "out  \n", stderr: "bad", exitCode: 1 });
    const { unmount } = render(<ToolCard line={toolLine("ok", both)} />);
    expect(screen.getByTestId("tool-output").textContent).toBe("out\nbad");
    expect(screen.getByText("bad")).toHaveClass("k-tool-stderr");
    unmount();
    const empty = render(<ToolCard line={toolLine("ok", exec("exit 0"))} />);
    expect(screen.getByTestId("tool-output").textContent).toBe("No output");
    empty.unmount();
    const big = buildToolPreview({ name: "remote_exec", args: { command: "x" }, output: "", stdout: "z".repeat(30_000), stderr: "" });
    render(<ToolCard line={toolLine("ok", big)} />);
    expect(screen.getByTestId("tool-output").textContent!.match(/…\(truncated\)/g)).toHaveLength(1);
  });

  it("shows a line without a preview, or with a damaged one, as its mark and text", () => {
    render(<ToolCard line={{ role: "tool", text: "Reading the journal (declined)", toolStatus: "declined", preview: { kind: "nonsense", title: "x" } }} />);
    expect(screen.getByTestId("tool-card").textContent).toBe("–Reading the journal (declined)");
    expect(screen.queryByRole("button")).toBeNull();
  });
});

describe("ChatMarkdown", () => {
  it("renders markup in a reply as text, and a table with its header row", () => {
    const { container } = render(<ChatMarkdown text={"<img src=x onerror=alert(1)> **bold**\n\n| a | b |\n|---|---|\n| 1 | `2` |"} />);
    expect(container.querySelector("img")).toBeNull();
    expect(screen.getByText(/<img src=x/)).toBeInTheDocument();
    expect(screen.getByText("bold").tagName).toBe("STRONG");
    const table = container.querySelector("table")!;
    expect([...table.querySelectorAll("th")].map((th) => th.textContent)).toEqual(["a", "b"]);
    expect(table.querySelector("td code")!.textContent).toBe("2");
  });

  it("opens a link in the system browser and does not navigate", () => {
    const invoke = vi.fn(async () => null);
    window.__KAVRIN__ = { invoke };
    render(<ChatMarkdown text="See [the docs](https://example.com/docs)." />);
    const link = screen.getByRole("link", { name: "the docs" });
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(invoke).toHaveBeenCalledWith("plugin:opener|open_url", { url: "https://example.com/docs" });
  });
});
