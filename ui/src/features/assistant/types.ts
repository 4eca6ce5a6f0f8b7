// The records of the assistant: the model conversation, the lines the panel shows, and what a turn sends.

export interface AiToolCall {
  id: string;
  type: string;
  function: { name: string; arguments: string };
}

export interface AiMessage {
  role: "system" | "user" | "assistant" | "tool";
  content: string | null;
  toolCalls?: AiToolCall[];
  toolCallId?: string;
  name?: string;
}

export type ToolStatus = "running" | "ok" | "error" | "declined";

/** The preview of a tool line as the chats keep it; its builder and card own the full shape. */
export interface StoredPreview {
  kind: string;
  title: string;
  stdout?: string;
  stderr?: string;
  content?: string;
  diff?: unknown[];
  [field: string]: unknown;
}

export interface ChatLine {
  role: "user" | "assistant" | "tool" | "thinking" | "error";
  text: string;
  tool?: string;
  toolStatus?: ToolStatus;
  preview?: StoredPreview;
}

export interface AiChat {
  id: string;
  accountId: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  revision: number;
  deletedAt: number | null;
  messages: AiMessage[];
  lines: ChatLine[];
  payloadCiphertext?: string;
}

export interface AiChatAttachment {
  path: string;
  kind: "file" | "folder";
  where: "local" | "remote";
}

export interface AiQuota {
  remaining: number;
  limit: number;
  [field: string]: unknown;
}
