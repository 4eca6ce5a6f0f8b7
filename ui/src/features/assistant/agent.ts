// The agent loop: for one user turn, ask the service for the model's next step, run the tool calls it
// asks for (one at a time, in order), feed their results back, until the model answers in text.

import { commandsTypedInSession } from "@/features/terminal/history";
import { selection, terminalTail } from "@/features/terminal/registry";
import { useSessionFilesStore } from "@/features/files/sessionFiles";
import { liveServers } from "@/features/inventory/store";
import { deployTargetsFor } from "@/features/deploy/model";
import { useSessionsStore } from "@/stores/sessions";
import { useSettingsStore } from "@/stores/settings";
import { cloudChat, type AiHistoryEvent } from "./cloud";
import { runningPreview, toolLabel } from "./preview";
import { executeTool } from "./tools";
import { syncAgentContext, type AgentContext } from "./context";

export { syncAgentContext, type AgentContext };
import type { AiChatAttachment, AiMessage, StoredPreview, ToolStatus } from "./types";

export const MAX_ROUNDS = 16;
export const TOOL_OUTPUT_CHARS = 48_000;
export const FACT_HOSTS = 12;
export const FACT_COMMANDS = 10;
export const TAIL_LINES = 36;
export const TAIL_CHARS = 2_400;
export const STEP_LIMIT_TEXT = "I reached the step limit for this turn. Say “continue” and I will pick up from here.";
export const STOPPED_TEXT = "Stopped.";
export const STOPPED_TOOL = "Stopped by the user.";
const CUT_OFF_HINT = "\n\n_(Reply was cut off. Ask me to continue.)_";

export type AgentEvent =
  | { type: "thinking"; thinkingStatus: "running" | "done"; text?: string }
  | { type: "tool"; tool: string; toolStatus: ToolStatus; preview: StoredPreview; label: string }
  | { type: "text"; text: string }
  | { type: "usage" };

export interface AgentOptions {
  signal?: AbortSignal;
  attachments?: AiChatAttachment[];
}

function activeTerminalTail(sessionId: string): string {
  const e = useSessionsStore.getState().sessions[sessionId];
  const t = e?.activeTerminalId;
  if (!t) return "";
  const text = selection(t) || terminalTail(t, TAIL_LINES);
  return text.slice(-TAIL_CHARS);
}

/** What the model is told about the session. In paranoid mode only the active session, without user names. */
export function buildSessionFacts(context: AgentContext): Record<string, unknown> {
  syncAgentContext(context);
  const paranoid = useSettingsStore.getState().paranoidMode;
  const sessions = useSessionsStore.getState().sessions;
  const liveProfiles = new Set(Object.values(sessions).filter((e) => e.connectionState === "live").map((e) => e.snapshot.profileId));
  const inventory = paranoid
    ? []
    : liveServers()
        .slice(0, FACT_HOSTS)
        .map((p) => ({ label: p.label, username: p.username, host: p.host, port: p.port, live: liveProfiles.has(p.id) }));
  const e = context.sessionId ? sessions[context.sessionId] : undefined;
  if (!e) return { connected: false, inventory };
  const snap = e.snapshot;
  const env = snap.environment ?? ({} as typeof snap.environment);
  const profile = snap.profileId ? liveServers().find((p) => p.id === snap.profileId) : undefined;
  const files = useSessionFilesStore.getState().bySession[e.id];
  const facts: Record<string, unknown> = {
    connected: true,
    label: e.label || profile?.label || "session",
    ...(paranoid ? {} : { username: snap.username }),
    host: snap.host,
    port: snap.port,
    connectionState: e.connectionState,
    hostname: env.hostname || snap.host,
    os: env.os,
    kernel: env.kernel,
    shell: env.shell,
    ...(env.cpuCores ? { cpuCores: env.cpuCores } : {}),
    homeDir: env.homeDir,
    remotePath: files?.currentPath || env.homeDir,
    localPath: files?.localPath ?? "",
    view: e.view,
    editorPath: files?.editorPath ?? null,
    editorDirty: !!files?.editorDirty,
    deployTargets: deployTargetsFor(snap.profileId).map((t) => t.name),
    recentCommands: commandsTypedInSession(e.id).slice(-FACT_COMMANDS),
    terminalTail: activeTerminalTail(e.id),
    inventory,
  };
  return facts;
}

/** The conversation as the service reads it; system messages are left out. */
export function historyEvents(messages: AiMessage[]): AiHistoryEvent[] {
  const out: AiHistoryEvent[] = [];
  for (const m of messages) {
    if (m.role === "user") out.push({ kind: "user", text: m.content ?? "" });
    else if (m.role === "assistant")
      out.push({ kind: "assistant", text: m.content ?? "", calls: (m.toolCalls ?? []).map((c) => ({ id: c.id, name: c.function.name, arguments: c.function.arguments })) });
    else if (m.role === "tool") out.push({ kind: "tool", id: m.toolCallId ?? "", name: m.name ?? "", output: m.content ?? "" });
  }
  return out;
}

export function toolStatusOf(output: string): ToolStatus {
  if (output === "User declined." || output === "User cancelled.") return "declined";
  return output.startsWith("Error:") ? "error" : "ok";
}

export function cutToolOutput(output: string): string {
  return output.length > TOOL_OUTPUT_CHARS ? `${output.slice(0, TOOL_OUTPUT_CHARS)}\n…(truncated, ${output.length} chars total)` : output;
}

/** The user line of a turn: the text, and its attachments listed under it. */
export function displayAttachedTurn(text: string, attachments: AiChatAttachment[] = []): string {
  if (attachments.length === 0) return text;
  return `${text}\n\nAttached:\n${attachments.map((a) => `- ${a.path} (${a.where} ${a.kind})`).join("\n")}`;
}

class Stop extends Error {}

function aborted(signal: AbortSignal | undefined): Promise<null> {
  return new Promise((resolve) => {
    if (!signal) return;
    if (signal.aborted) resolve(null);
    else signal.addEventListener("abort", () => resolve(null), { once: true });
  });
}

/** One user turn; answers the prior messages, the user's and everything of this turn. */
export async function runAgent(
  history: AiMessage[],
  userText: string,
  context: AgentContext,
  onEvent: (e: AgentEvent) => void,
  options: AgentOptions = {},
): Promise<AiMessage[]> {
  const { signal, attachments = [] } = options;
  const prior = history.filter((m) => m.role !== "system");
  context.attachments = [...attachments];
  syncAgentContext(context);
  const user: AiMessage = { role: "user", content: userText };
  const messages: AiMessage[] = [...prior, user];
  const priorEvents = historyEvents(prior);
  const stop = () => {
    onEvent({ type: "text", text: STOPPED_TEXT });
    messages.push({ role: "assistant", content: STOPPED_TEXT });
    return messages;
  };
  try {
    for (let round = 0; round < MAX_ROUNDS; round++) {
      if (signal?.aborted) return stop();
      onEvent({ type: "thinking", thinkingStatus: "running" });
      syncAgentContext(context);
      const turn = messages.slice(prior.length + 1);
      let result;
      try {
        result = await cloudChat(
          { text: userText, history: [...priorEvents, { kind: "user", text: userText }, ...historyEvents(turn)], attachments, session: buildSessionFacts(context), task: "agent", client: "desktop" },
          signal,
        );
      } catch (e) {
        if (signal?.aborted) return stop();
        throw e;
      }
      if (result.usage) onEvent({ type: "usage" });
      const reply = result.message ?? { role: "assistant", content: "" };
      const calls = reply.toolCalls ?? [];
      if (calls.length > 0) {
        const note = (reply.content ?? "").trim();
        onEvent({ type: "thinking", thinkingStatus: "done", ...(note ? { text: note } : {}) });
        messages.push({ role: "assistant", content: reply.content ?? "", toolCalls: calls });
        try {
          for (const call of calls) {
            if (signal?.aborted) throw new Stop();
            const name = call.function?.name ?? "";
            const args = call.function?.arguments ?? "";
            onEvent({ type: "tool", tool: name, toolStatus: "running", preview: runningPreview(name, args), label: toolLabel(name) });
            // Stop does not wait for a slow command: the call is answered as stopped at once.
            const run = await Promise.race([executeTool(name, args, context), aborted(signal)]);
            if (run === null) throw new Stop();
            const status = toolStatusOf(run.output);
            onEvent({ type: "tool", tool: name, toolStatus: status, preview: run.preview, label: toolLabel(name) });
            messages.push({ role: "tool", content: cutToolOutput(run.output), toolCallId: call.id, name });
          }
        } catch (e) {
          if (!(e instanceof Stop)) throw e;
        }
        if (signal?.aborted) {
          // Every call of the round keeps an answer, so the conversation stays well-formed.
          const answered = new Set(messages.filter((m) => m.role === "tool").map((m) => m.toolCallId));
          for (const call of calls) {
            if (!answered.has(call.id)) messages.push({ role: "tool", content: STOPPED_TOOL, toolCallId: call.id, name: call.function?.name ?? "" });
          }
          return stop();
        }
        continue;
      }
      onEvent({ type: "thinking", thinkingStatus: "done" });
      let text = (reply.content ?? "").trim();
      if (result.finishReason === "length" && text) text += CUT_OFF_HINT;
      if (text) onEvent({ type: "text", text });
      messages.push({ role: "assistant", content: text });
      return messages;
    }
  } catch (e) {
    if (signal?.aborted) return stop();
    throw e;
  }
  onEvent({ type: "text", text: STEP_LIMIT_TEXT });
  messages.push({ role: "assistant", content: STEP_LIMIT_TEXT });
  return messages;
}
