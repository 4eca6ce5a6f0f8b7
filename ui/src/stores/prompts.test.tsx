import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import { PromptHost } from "@/components/ui/PromptHost";
import { askChoice, askConfirm, askConfirmAnswer, askPrompt, choiceList, usePromptsStore } from "./prompts";

afterEach(() => {
  usePromptsStore.setState({ queue: [] });
});

describe("prompt queue", () => {
  it("shows questions one at a time, in the order asked, each caller getting its own answer", async () => {
    const user = userEvent.setup();
    render(<PromptHost />);
    let first!: Promise<boolean>;
    let second!: Promise<string | undefined>;
    act(() => {
      first = askConfirm({ title: "Delete the folder?", confirmLabel: "Delete", destructive: true });
      second = askPrompt({ title: "Rename", label: "Name", defaultValue: "old" });
    });
    expect(await screen.findByText("Delete the folder?")).toBeInTheDocument();
    expect(screen.queryByText("Rename")).not.toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Delete" }));
    expect(await first).toBe(true);
    const input = await screen.findByLabelText("Name");
    await user.clear(input);
    await user.type(input, "new{Enter}");
    expect(await second).toBe("new");
    await waitFor(() => expect(usePromptsStore.getState().queue).toHaveLength(0));
  });

  it.each([
    ["the cancel button", async (u: ReturnType<typeof userEvent.setup>) => u.click(screen.getByRole("button", { name: "Cancel" }))],
    ["Escape", async (u: ReturnType<typeof userEvent.setup>) => u.keyboard("{Escape}")],
    ["the close button", async (u: ReturnType<typeof userEvent.setup>) => u.click(screen.getByRole("button", { name: "Close" }))],
  ])("a confirm left by %s answers no", async (_l, leave) => {
    const user = userEvent.setup();
    render(<PromptHost />);
    let answer!: Promise<boolean>;
    act(() => {
      answer = askConfirm({ title: "Quit Kavrin?" });
    });
    await screen.findByText("Quit Kavrin?");
    await leave(user);
    expect(await answer).toBe(false);
  });

  it("the confirm button has the focus, and the third button answers always", async () => {
    const user = userEvent.setup();
    render(<PromptHost />);
    let answer!: Promise<false | "once" | "always">;
    act(() => {
      answer = askConfirmAnswer({ title: "Run tool?", confirmLabel: "Allow once", alwaysLabel: "Always allow" });
    });
    await waitFor(() => expect(screen.getByRole("button", { name: "Allow once" })).toHaveFocus());
    await user.click(screen.getByRole("button", { name: "Always allow" }));
    expect(await answer).toBe("always");
  });

  it("a required prompt refuses blanks; Escape answers nothing; an optional one accepts empty", async () => {
    const user = userEvent.setup();
    render(<PromptHost />);
    let a!: Promise<string | undefined>;
    act(() => {
      a = askPrompt({ title: "New folder", label: "Folder name" });
    });
    const input = await screen.findByLabelText("Folder name");
    await user.type(input, "   {Enter}");
    expect(await screen.findByText("Folder name cannot be empty.")).toBeInTheDocument();
    await user.type(input, "x");
    expect(screen.queryByText("Folder name cannot be empty.")).not.toBeInTheDocument();
    await user.keyboard("{Escape}");
    expect(await a).toBeUndefined();

    let b!: Promise<string | undefined>;
    act(() => {
      b = askPrompt({ title: "Filter", label: "Pattern", required: false });
    });
    await user.click(await screen.findByRole("button", { name: "Save" }));
    expect(await b).toBe("");
  });

  it("a prompt shows the validation reason and stays open", async () => {
    const user = userEvent.setup();
    render(<PromptHost />);
    let a!: Promise<string | undefined>;
    act(() => {
      a = askPrompt({ title: "Listen port", label: "Port", validate: (v) => (/^\d+$/.test(v) ? null : "Use a number.") });
    });
    const input = await screen.findByLabelText("Port");
    await user.type(input, "abc{Enter}");
    expect(await screen.findByText("Use a number.")).toBeInTheDocument();
    await user.clear(input);
    await user.type(input, "22{Enter}");
    expect(await a).toBe("22");
  });

  it("a choice lists trimmed unique options with the suggestion last and selected; typing overrides", async () => {
    expect(choiceList([" a ", "a", "", "b"], "b")).toEqual({ items: ["a", "b"], suggested: "b" });
    const user = userEvent.setup();
    render(<PromptHost />);
    let a!: Promise<string | undefined>;
    act(() => {
      a = askChoice({ title: "Pick", question: "Which one?", options: [" a ", "a", "", "b"], suggestion: "b" });
    });
    const options = await screen.findAllByRole("option");
    expect(options.map((o) => o.textContent)).toEqual(["a", "bSuggested"]);
    expect(options[1]).toHaveAttribute("aria-selected", "true");
    await user.type(screen.getByLabelText("Your answer"), "  custom  ");
    expect(options.every((o) => o.getAttribute("aria-selected") === "false")).toBe(true);
    await user.click(screen.getByRole("button", { name: "Send" }));
    expect(await a).toBe("custom");
  });
});
