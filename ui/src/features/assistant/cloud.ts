// The cloud chat client: one model step per request, the two one-shot tasks of the assist dialog, and
// the AI quota. The model, its instructions and the tool definitions live on the service.

import { api, ApiRequestError, isConnectivityFailure } from "@/lib/api";
import { useAuthStore } from "@/features/account/persisted";
import type { AiChatAttachment, AiMessage, AiQuota } from "./types";

export const SIGNED_OUT = "Sign in to use Kavrin AI.";
export const EMPTY_COMPLETION = "AI returned an empty completion.";
export const EXPLAIN_CHARS = 12_000;

export type AiHistoryEvent =
  | { kind: "user"; text: string }
  | { kind: "assistant"; text: string; calls: { id: string; name: string; arguments: string }[] }
  | { kind: "tool"; id: string; name: string; output: string };

export type AiTask = "agent" | "explain_terminal" | "draft_nginx";

export interface CloudChatRequest {
  text: string;
  history?: AiHistoryEvent[];
  attachments?: AiChatAttachment[];
  session?: unknown;
  task: AiTask;
  client?: "desktop";
}

export interface AiChatResult {
  id: string;
  model: string;
  message: AiMessage;
  usage?: AiQuota;
  finishReason?: string;
}

const signedIn = () => !!useAuthStore.getState().tokens;
const gateway = (e: unknown) => (e instanceof ApiRequestError ? [502, 503, 504].includes(e.status) : isConnectivityFailure(e));
const isAbort = (e: unknown) => e instanceof DOMException && e.name === "AbortError";

export async function cloudChat(request: CloudChatRequest, signal?: AbortSignal): Promise<AiChatResult> {
  if (!signedIn()) throw new Error(SIGNED_OUT);
  const body = { ...request, client: request.client ?? "desktop" };
  const send = () => api.request<AiChatResult>("/api/v1/ai/chat", { method: "POST", body, signal });
  try {
    return await send();
  } catch (e) {
    // A gateway or network failure is retried once, unless the user stopped the turn.
    if (signal?.aborted || isAbort(e) || !gateway(e)) throw e;
    return send();
  }
}

/** The quota, also kept in the signed-in user's record. */
export async function fetchAiQuota(): Promise<AiQuota> {
  const quota = await api.request<AiQuota>("/api/v1/ai/quota");
  const s = useAuthStore.getState();
  if (s.user) useAuthStore.setState({ user: { ...s.user, aiQuota: quota } });
  return quota;
}

async function oneShot(text: string, task: AiTask): Promise<{ content: string; model: string }> {
  const res = await cloudChat({ text, task, client: "desktop" });
  const content = (res.message?.content ?? "").trim();
  if (!content) throw new Error(EMPTY_COMPLETION);
  return { content, model: res.model };
}

export const explainTerminalOutput = (output: string) => oneShot(output.slice(-EXPLAIN_CHARS), "explain_terminal");
export const draftNginxBlock = (prompt: string) => oneShot(prompt, "draft_nginx");
