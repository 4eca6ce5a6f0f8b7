// The questions connecting puts to the user, and the progress the servers
// panel shows. Host-key and credential requests queue: a second connect that
// asks while one dialog is open waits its turn instead of replacing (and
// stranding) the first, and every request is answered exactly once.

import { create } from "zustand";
import { ssh } from "@/lib/ipc";
import type { HostKeyPrompt, InteractiveEvent } from "@/types/ipc";
import type { AuthMethod, ServerProfile, ServerSecret } from "@/features/inventory/types";

export type CredentialReason = "missing" | "rejected";

export interface CredentialAnswer {
  secret: ServerSecret;
  authMethod: AuthMethod;
}

export interface HostKeyRequest {
  id: number;
  prompt: HostKeyPrompt;
  resolve: (accepted: boolean) => void;
}

export interface CredentialRequest {
  id: number;
  profile: ServerProfile;
  reason: CredentialReason;
  resolve: (answer: CredentialAnswer | null) => void;
}

interface ConnectionState {
  connecting: string[];
  errors: Record<string, string>;
  reconnecting: string[];
  /** Dropped session id → when its next reconnect attempt starts (epoch ms); absent while one runs. */
  retryAt: Record<string, number>;
  hostKeyQueue: HostKeyRequest[];
  credentialQueue: CredentialRequest[];
  /** The heads of the queues: the requests on screen. */
  hostKeyRequest: HostKeyRequest | null;
  credentialRequest: CredentialRequest | null;
  interactiveQueue: { event: InteractiveEvent }[];
  resolveHostKey: (accepted: boolean) => void;
  resolveCredentials: (answer: CredentialAnswer | null) => void;
  pushInteractive: (event: InteractiveEvent) => void;
  answerInteractive: (answers: string[] | null) => void;
  clearError: (profileId: string) => void;
}

// A counter for the ids of questions to the user.
let nextRequest = 1;

export const useConnectionStore = create<ConnectionState>()((set, get) => ({
  connecting: [],
  errors: {},
  reconnecting: [],
  retryAt: {},
  hostKeyQueue: [],
  credentialQueue: [],
  hostKeyRequest: null,
  credentialRequest: null,
  interactiveQueue: [],
  resolveHostKey: (accepted) => {
    const [head, ...rest] = get().hostKeyQueue;
    if (!head) return;
    set({ hostKeyQueue: rest, hostKeyRequest: rest[0] ?? null });
    head.resolve(accepted);
  },
  resolveCredentials: (answer) => {
    const [head, ...rest] = get().credentialQueue;
    if (!head) return;
    set({ credentialQueue: rest, credentialRequest: rest[0] ?? null });
    head.resolve(answer);
  },
  pushInteractive: (event) => set((s) => ({ interactiveQueue: [...s.interactiveQueue, { event }] })),
  answerInteractive: (answers) => {
    const [head, ...rest] = get().interactiveQueue;
    if (!head) return;
    set({ interactiveQueue: rest });
    // The core drops the round after its own time-out should this fail.
    ssh.interactiveRespond(head.event.id, answers).catch(() => {});
  },
  clearError: (profileId) => set((s) => ({ errors: withoutKey(s.errors, profileId) })),
}));

export function askHostKey(prompt: HostKeyPrompt): Promise<boolean> {
  return new Promise((resolve) =>
    useConnectionStore.setState((s) => {
      const queue = [...s.hostKeyQueue, { id: nextRequest++, prompt, resolve }];
      return { hostKeyQueue: queue, hostKeyRequest: queue[0] };
    }),
  );
}

export function askCredentials(profile: ServerProfile, reason: CredentialReason): Promise<CredentialAnswer | null> {
  return new Promise((resolve) =>
    useConnectionStore.setState((s) => {
      const queue = [...s.credentialQueue, { id: nextRequest++, profile, reason, resolve }];
      return { credentialQueue: queue, credentialRequest: queue[0] };
    }),
  );
}

export function setConnecting(profileId: string, on: boolean): void {
  useConnectionStore.setState((s) => ({
    connecting: on
      ? s.connecting.includes(profileId)
        ? s.connecting
        : [...s.connecting, profileId]
      : s.connecting.filter((x) => x !== profileId),
  }));
}

export function setError(profileId: string, message: string): void {
  useConnectionStore.setState((s) => ({ errors: { ...s.errors, [profileId]: message } }));
}

export function setReconnecting(sessionId: string, on: boolean): void {
  useConnectionStore.setState((s) => ({
    reconnecting: on
      ? s.reconnecting.includes(sessionId)
        ? s.reconnecting
        : [...s.reconnecting, sessionId]
      : s.reconnecting.filter((x) => x !== sessionId),
    retryAt: on ? s.retryAt : withoutKey(s.retryAt, sessionId),
  }));
}

/** Notes when the next attempt for a dropped session starts; null while an attempt runs. */
export function setRetryAt(sessionId: string, at: number | null): void {
  useConnectionStore.setState((s) => ({ retryAt: at === null ? withoutKey(s.retryAt, sessionId) : { ...s.retryAt, [sessionId]: at } }));
}

function withoutKey<T>(map: Record<string, T>, key: string): Record<string, T> {
  if (!(key in map)) return map;
  const { [key]: _gone, ...rest } = map;
  void _gone;
  return rest;
}

