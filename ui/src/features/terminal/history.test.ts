import { describe, expect, it } from "vitest";
import {
  DISPLAY_CAP,
  MAX_COMMAND_LENGTH,
  MAX_SESSION_COMMANDS,
  commandsTypedInSession,
  extractCommandFromPromptLine,
  filterHistory,
  forgetSessionCommands,
  historyDescription,
  historyTitle,
  mergeHistory,
  recordSessionCommand,
  rekeySessionCommands,
  visibleRows,
} from "./history";

describe("typed commands", () => {
  it.each([
    ["web:~/app$ git pull", "git pull"],
    ["root@h:/# ls -la   ", "ls -la"],
    ["❯ npm test", "npm test"],
    ["user% a $ b", "b"],
    ["no prompt here", ""],
    ["$ ", ""],
    ["", ""],
    [`$ ${"x".repeat(MAX_COMMAND_LENGTH + 1)}`, ""],
  ])("extractCommandFromPromptLine(%j) = %j", (line, command) => {
    expect(extractCommandFromPromptLine(line)).toBe(command);
  });

  it("keeps a session's commands in order without immediate repeats, capped, movable and forgettable", () => {
    recordSessionCommand("a", " ls ");
    recordSessionCommand("a", "ls");
    recordSessionCommand("a", "pwd");
    recordSessionCommand("a", "ls");
    recordSessionCommand("a", "   ");
    expect(commandsTypedInSession("a")).toEqual(["ls", "pwd", "ls"]);
    for (let i = 0; i < MAX_SESSION_COMMANDS + 5; i++) recordSessionCommand("b", `c${i}`);
    const b = commandsTypedInSession("b");
    expect(b).toHaveLength(MAX_SESSION_COMMANDS);
    expect(b[0]).toBe("c5");
    // Moving onto an id that has its own list merges the two.
    rekeySessionCommands("a", "b");
    expect(commandsTypedInSession("a")).toEqual([]);
    expect(commandsTypedInSession("b").slice(-3)).toEqual(["ls", "pwd", "ls"]);
    forgetSessionCommands("b");
    expect(commandsTypedInSession("b")).toEqual([]);
  });
});

describe("the dialog's list", () => {
  it("does not repeat a typed command equal to the file's last one at the seam", () => {
    expect(mergeHistory(["a", "b"], ["b", "c", "c"])).toEqual(["a", "b", "c"]);
  });

  it("filters on every word in any case and numbers the newest rows under the cap", () => {
    const commands = Array.from({ length: 3000 }, (_, i) => (i % 3 === 2 ? `ls ${i}` : `git Push origin ${i}`));
    const filtered = filterHistory(commands, "  git   PUSH ");
    expect(filtered).toHaveLength(2000);
    const rows = visibleRows(filtered);
    expect(rows).toHaveLength(DISPLAY_CAP);
    expect(rows[0].number).toBe(1201);
    expect(rows[rows.length - 1]).toEqual({ number: 2000, command: "git Push origin 2998" });
    expect(filterHistory(commands, "   ")).toBe(commands);
  });

  it.each([
    [null, "Bash history"],
    ["zsh", "Zsh history"],
    ["fish", "Fish history"],
    ["powershell", "PowerShell history"],
    ["unknown", "Shell history"],
  ])("title for %s", (source, title) => expect(historyTitle(source)).toBe(title));

  it.each([
    ["session_not_found", "/home/u/.bash_history", 3, "session_not_found"],
    [null, "/home/u/.zsh_history", 1, ".zsh_history · 1 command"],
    [null, "/root/.bash_history", 4, ".bash_history · 4 commands"],
    [null, "", 2, "2 commands from this session"],
    [null, "", 0, "Commands from the host history file, newest at the bottom."],
  ])("description %#", (error, path, count, text) => expect(historyDescription(error, path, count)).toBe(text));
});
