import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { usePromptsStore, type ConfirmAnswer, type PromptRequest } from "@/stores/prompts";
import { useSessionsStore } from "@/stores/sessions";
import { installScriptedCore } from "@/test/scriptedCore";
import type { SessionSnapshot } from "@/types/ipc";
import { clearExecAllow } from "./allow";
import { executeTool } from "./tools";

const snap = (id: string) => ({ id, profileId: null, host: "h", port: 22, username: "u", environment: { homeDir: "/home/u" } }) as unknown as SessionSnapshot;
let answers: ConfirmAnswer[] = [];
let asked: PromptRequest[] = [];
let core: ReturnType<typeof installScriptedCore>;
let stop = () => {};
afterEach(() => stop());

beforeEach(() => {
  for (const id of [...useSessionsStore.getState().order]) useSessionsStore.getState().remove(id);
  useSessionsStore.getState().add(snap("s1"), "web");
  clearExecAllow();
  asked = [];
  answers = [];
  usePromptsStore.setState({ queue: [] });
  stop = usePromptsStore.subscribe((s) => {
    const head = s.queue[0];
    if (head && !asked.includes(head)) {
      asked.push(head);
      queueMicrotask(() => usePromptsStore.getState().answer(head.id, answers.shift() ?? false));
    }
  });
  const files: Record<string, string> = { "/a": "one\ntwo\ntwo\n" };
  core = installScriptedCore({
    sftp_read_file: ({ path }) => ({ text: files[String(path)] ?? "", invalidUtf8: false }),
    sftp_write_file: ({ path, contents }) => void (files[String(path)] = String(contents)),
    sftp_remove: () => null,
  });
});

const ctx = () => ({ sessionId: "s1", profileId: null });

describe("tools behind the gate", () => {
  it("after “Always this session” for a write the next write runs unasked, a delete still asks, and the allowance survives a reconnect", async () => {
    answers = ["always"];
    expect((await executeTool("write_remote_file", JSON.stringify({ path: "/a", contents: "x\n" }), ctx())).output).toBe("Wrote /a");
    expect(asked.map((r) => r.kind === "confirm" && r.options.alwaysLabel)).toEqual(["Always this session"]);
    expect((await executeTool("edit_remote_file", JSON.stringify({ path: "/a", oldString: "x", newString: "y" }), ctx())).output).toBe("Edited /a (1 replacement(s)).");
    expect(asked).toHaveLength(1);
    answers = [false];
    expect((await executeTool("remote_remove", JSON.stringify({ path: "/a" }), ctx())).output).toBe("User declined.");
    expect(asked[1]).toMatchObject({ kind: "confirm", options: { title: "Delete on the server?", destructive: true } });
    useSessionsStore.getState().rekey("s1", snap("s2"));
    const moved = { sessionId: "s2", profileId: null };
    expect((await executeTool("write_remote_file", JSON.stringify({ path: "/a", contents: "z\n" }), moved)).output).toBe("Wrote /a");
    expect(asked).toHaveLength(2);
    expect(core.of("sftp_remove")).toEqual([]);
  });

  it.each([
    ["edit_remote_file", { path: "/a", oldString: "two", newString: "2" }, "Error: oldString matched more than once. Pass replaceAll or a larger unique snippet."],
    ["edit_remote_file", { path: "/a", oldString: "zzz", newString: "2" }, "Error: oldString was not found in the file."],
    ["docker_action", { containerId: "c", action: "explode" }, "Error: action must be start, stop, restart or remove."],
    ["process_signal", { pid: 0 }, "Error: pid is required."],
    ["app_set_view", { view: "files" }, "Error: view must be terminal, services, or monitor."],
    ["no_such_tool", {}, "Unknown tool: no_such_tool"],
    ["enable_tools", { pack: "bogus" }, "Unknown pack. Use one of: files, docker, nginx, systemd, git, deploy, process, network"],
  ])("%s %j fails without asking or writing: %s", async (name, args, output) => {
    expect((await executeTool(name, JSON.stringify(args), ctx())).output).toBe(output);
    expect(asked).toEqual([]);
    expect(core.of("sftp_write_file")).toEqual([]);
  });

  it("checks the session before any command: none, and one that is reconnecting", async () => {
    useSessionsStore.getState().remove("s1");
    expect((await executeTool("read_remote_file", '{"path":"/a"}', { sessionId: null, profileId: null })).output).toBe("Error: Connect to a server first.");
    useSessionsStore.getState().add(snap("s3"), "web");
    useSessionsStore.getState().setConnectionState("s3", "reconnecting");
    expect((await executeTool("read_remote_file", '{"path":"/a"}', { sessionId: "s3", profileId: null })).output).toBe("Error: Session is reconnecting. Wait until the connection is live.");
    expect((await executeTool("read_remote_file", "not json", ctx())).output).toMatch(/^Error: /);
    expect(core.calls).toEqual([]);
  });
});
