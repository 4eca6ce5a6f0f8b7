import { beforeEach, describe, expect, it, vi } from "vitest";
import { DEFAULT_INVENTORY } from "@/stores/inventory";
import { usePromptsStore } from "@/stores/prompts";
import { useSessionsStore } from "@/stores/sessions";
import { useInventoryStore } from "@/features/inventory/store";
import { installScriptedCore } from "@/test/scriptedCore";
import type { SessionSnapshot } from "@/types/ipc";
import { fillPlaceholders, liveSnippets, placeholderNames, saveSnippet, snippetFromForm, deleteSnippet } from "./model";
import { runSnippet } from "./run";

vi.mock("sonner", () => import("@/test/toastMock"));

const emptyDirty = () => ({ servers: [], folders: [], snippets: [], deployTargets: [], gitCheckouts: [], knownHosts: [] });

/** Answers the prompts in order; undefined backs out. Returns the questions seen. */
function answerPrompts(answers: (string | undefined)[]) {
  const seen: { label: string; confirmLabel?: string }[] = [];
  return {
    seen,
    stop: usePromptsStore.subscribe((s) => {
      const head = s.queue[0];
      if (!head || head.kind !== "prompt") return;
      seen.push({ label: head.options.label, confirmLabel: head.options.confirmLabel });
      queueMicrotask(() => usePromptsStore.getState().answer(head.id, answers.shift()));
    }),
  };
}

function activeTerminal() {
  useSessionsStore.setState({ order: [], sessions: {}, activeSessionId: null });
  useSessionsStore.getState().add({ id: "sess", profileId: "p1" } as SessionSnapshot, "web");
  useSessionsStore.getState().addTerminal("sess", { id: "term", title: "bash", exited: false });
}

const storeCalls = { "plugin:store|load": () => 1, "plugin:store|get": () => null, "plugin:store|set": () => null };

const decode = (b64: string) => new TextDecoder().decode(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));

beforeEach(() => {
  useInventoryStore.setState({ ...DEFAULT_INVENTORY, snippets: {}, dirty: emptyDirty() });
  usePromptsStore.setState({ queue: [] });
});

describe("placeholders", () => {
  it("names each placeholder once, in order of first appearance, and fills only those with a value", () => {
    const cmd = "echo {{greeting}} {{ name }} {{ greeting}} {{bad-name}}";
    expect(placeholderNames(cmd)).toEqual(["greeting", "name"]);
    expect(fillPlaceholders(cmd, { greeting: "hi" })).toBe("echo hi {{ name }} hi {{bad-name}}");
    expect(fillPlaceholders(cmd, { greeting: "", name: "$x" })).toBe("echo  $x  {{bad-name}}");
  });

  it("saves with derived placeholders, names unnamed snippets after the command, and orders by use", () => {
    const long = "x".repeat(60);
    expect(snippetFromForm({ name: "  ", command: `  ${long}  `, description: " d ", runImmediately: false })).toEqual({
      name: long.slice(0, 40),
      command: long,
      description: "d",
      runImmediately: false,
    });
    expect(snippetFromForm({ name: "a", command: "   ", description: "", runImmediately: true })).toBeNull();
    const a = saveSnippet({ name: "b-snip", command: "ls {{dir}} {{ dir }} {{x}}" });
    const b = saveSnippet({ name: "a-snip", command: "pwd", useCount: 0 });
    expect(a.placeholders).toEqual(["dir", "x"]);
    expect(liveSnippets().map((s) => s.name)).toEqual(["a-snip", "b-snip"]);
    saveSnippet({ id: a.id, useCount: 3 });
    expect(liveSnippets().map((s) => s.name)).toEqual(["b-snip", "a-snip"]);
    deleteSnippet(b.id);
    expect(liveSnippets().map((s) => s.name)).toEqual(["b-snip"]);
    expect(useInventoryStore.getState().dirty.snippets).toEqual([a.id, b.id]);
  });
});

describe("running a snippet", () => {
  it("asks for each placeholder, types the filled command with Enter and counts the use", async () => {
    activeTerminal();
    const core = installScriptedCore({ terminal_write: () => null, ...storeCalls });
    const s = saveSnippet({ name: "greet", command: "echo {{greeting}} {{ name }} {{greeting}}", runImmediately: true });
    const prompts = answerPrompts(["hello", ""]);
    expect(await runSnippet(s)).toBe(true);
    prompts.stop();
    expect(prompts.seen).toEqual([
      { label: "greeting", confirmLabel: "Next" },
      { label: "name", confirmLabel: "Run" },
    ]);
    const [write] = core.of("terminal_write");
    expect(write).toMatchObject({ sessionId: "sess", terminalId: "term" });
    expect(decode(write.data as string)).toBe("echo hello  hello\n");
    expect(liveSnippets()[0].useCount).toBe(1);
    core.uninstall();
  });

  it("sends nothing when a question is backed out, and types without Enter when asked not to", async () => {
    activeTerminal();
    const core = installScriptedCore({ terminal_write: () => null, ...storeCalls });
    const s = saveSnippet({ name: "two", command: "cp {{a}} {{b}}", runImmediately: false });
    let prompts = answerPrompts(["x", undefined]);
    expect(await runSnippet(s)).toBe(false);
    prompts.stop();
    expect(prompts.seen[1].confirmLabel).toBe("Insert");
    expect(core.of("terminal_write")).toEqual([]);
    expect(liveSnippets()[0].useCount).toBe(0);
    prompts = answerPrompts(["x", "y"]);
    await runSnippet(s);
    prompts.stop();
    expect(decode(core.of("terminal_write")[0].data as string)).toBe("cp x y");
    core.uninstall();
  });

  it("refuses without an active terminal", async () => {
    const { toast } = await import("sonner");
    useSessionsStore.setState({ order: [], sessions: {}, activeSessionId: null });
    expect(await runSnippet(saveSnippet({ command: "ls" }))).toBe(false);
    expect(toast.error).toHaveBeenCalledWith("Open a terminal first.");
  });
});
