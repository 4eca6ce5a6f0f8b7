// Every question the interface asks goes through this first-in, first-out
// queue of in-window dialogs: one is shown at a time, each caller gets its
// own answer, and nothing replaces a question that is waiting.

import { create } from "zustand";

export interface ConfirmOptions {
  title: string;
  description?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  alwaysLabel?: string;
  destructive?: boolean;
}

export interface PromptOptions {
  title: string;
  description?: string;
  label: string;
  defaultValue?: string;
  placeholder?: string;
  confirmLabel?: string;
  required?: boolean;
  validate?: (value: string) => string | null | undefined;
}

export interface ChoiceOptions {
  title: string;
  question: string;
  options: string[];
  suggestion?: string;
  allowCustom?: boolean;
  confirmLabel?: string;
  cancelLabel?: string;
}

export type ConfirmAnswer = false | "once" | "always";

export type PromptRequest =
  | { id: number; kind: "confirm"; options: ConfirmOptions; resolve: (a: ConfirmAnswer) => void }
  | { id: number; kind: "prompt"; options: PromptOptions; resolve: (a: string | undefined) => void }
  | { id: number; kind: "choice"; options: ChoiceOptions; resolve: (a: string | undefined) => void };

type NewRequest = PromptRequest extends infer R ? (R extends PromptRequest ? Omit<R, "id"> : never) : never;

interface PromptsState {
  queue: PromptRequest[];
  push: (r: NewRequest) => void;
  /** Answers the head of the queue, if it is `id`, and shows the next. */
  answer: (id: number, value: ConfirmAnswer | string | undefined) => void;
}

// A counter for prompt ids, for the page's life.
let nextId = 1;

export const usePromptsStore = create<PromptsState>()((set, get) => ({
  queue: [],
  push: (r) => set((s) => ({ queue: [...s.queue, { ...r, id: nextId++ } as PromptRequest] })),
  answer: (id, value) => {
    const head = get().queue[0];
    if (!head || head.id !== id) return;
    set((s) => ({ queue: s.queue.slice(1) }));
    (head.resolve as (v: unknown) => void)(value);
  },
}));

export function askConfirmAnswer(options: ConfirmOptions): Promise<ConfirmAnswer> {
  return new Promise((resolve) => usePromptsStore.getState().push({ kind: "confirm", options, resolve }));
}

export async function askConfirm(options: ConfirmOptions): Promise<boolean> {
  return (await askConfirmAnswer(options)) !== false;
}

export function askPrompt(options: PromptOptions): Promise<string | undefined> {
  return new Promise((resolve) => usePromptsStore.getState().push({ kind: "prompt", options, resolve }));
}

export function askChoice(options: ChoiceOptions): Promise<string | undefined> {
  return new Promise((resolve) => usePromptsStore.getState().push({ kind: "choice", options, resolve }));
}

/** The list a choice dialog shows: trimmed, de-duplicated, the suggestion last. */
export function choiceList(options: string[], suggestion?: string): { items: string[]; suggested: string | null } {
  const s = suggestion?.trim() || null;
  const items: string[] = [];
  for (const o of options) {
    const t = o.trim();
    if (!t || items.includes(t) || t === s) continue;
    items.push(t);
  }
  if (s) items.push(s);
  return { items, suggested: s };
}
