import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { CommandPalette } from "./CommandPalette";

vi.mock("sonner", () => import("@/test/toastMock"));

function open() {
  const props = {
    onOpenChange: vi.fn(),
    onNewServer: vi.fn(),
    onImport: vi.fn(),
    onOpenSettings: vi.fn(),
    onOpenVault: vi.fn(),
    onOpenShortcuts: vi.fn(),
    onOpenAgent: vi.fn(),
    onNewTerminal: vi.fn(),
  };
  render(<CommandPalette open {...props} />);
  return props;
}

const selected = () => screen.getAllByRole("option").find((o) => o.getAttribute("aria-selected") === "true")?.textContent;

describe("the command palette", () => {
  it("moves the cursor with the arrows, back to the first entry on typing, and runs the entry on Enter after closing", async () => {
    const user = userEvent.setup();
    const props = open();
    const input = screen.getByPlaceholderText("Connect, run a snippet, change a setting…");
    expect(input).toHaveFocus();
    await user.keyboard("{ArrowDown}{ArrowDown}");
    expect(selected()).toContain("Add a server");
    await user.type(input, "settings");
    expect(screen.getAllByRole("option").map((o) => o.textContent)).toEqual(["Open settingsCtrl+,"]);
    expect(selected()).toContain("Open settings");
    await user.keyboard("{ArrowDown}{ArrowDown}{ArrowUp}{ArrowUp}");
    expect(selected()).toContain("Open settings");
    await user.keyboard("{Enter}");
    expect(props.onOpenChange).toHaveBeenCalledWith(false);
    expect(props.onOpenSettings).toHaveBeenCalledTimes(1);
  });

  it("says so when nothing matches", async () => {
    const user = userEvent.setup();
    open();
    await user.type(screen.getByRole("textbox"), "zzz-nothing");
    expect(screen.getByText("Nothing matches.")).toBeInTheDocument();
    expect(screen.queryAllByRole("option")).toHaveLength(0);
  });
});
