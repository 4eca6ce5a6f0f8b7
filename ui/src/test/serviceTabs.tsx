// What the service tab tests share: a tab drawn with the query cache and the prompt host, over a scripted core.

import type { ReactElement } from "react";
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { QueryClientProvider } from "@tanstack/react-query";
import { PromptHost } from "@/components/ui/PromptHost";
import { TooltipProvider } from "@/components/ui/controls";
import { queryClient } from "@/lib/queryClient";
import { usePromptsStore } from "@/stores/prompts";
import { installScriptedCore, type Handler } from "@/test/scriptedCore";

export const SUDO = "sudo-pw";

export function renderTab(ui: ReactElement, handlers: Record<string, Handler>) {
  queryClient.clear();
  usePromptsStore.setState({ queue: [] });
  const core = installScriptedCore(handlers);
  const user = userEvent.setup();
  const view = render(
    <QueryClientProvider client={queryClient}>
      <TooltipProvider>
        {ui}
        <PromptHost />
      </TooltipProvider>
    </QueryClientProvider>,
  );
  return { core, user, view };
}

export const coreError = (message: string) => ({ kind: "invalid", message, data: null });

/** The confirmation on screen: its title and text, and a way to answer it. */
export async function confirmation(title: string) {
  const dialog = (await screen.findByText(title)).closest("[role=alertdialog],[role=dialog]") as HTMLElement;
  return { dialog, text: dialog.textContent ?? "", button: (name: string) => within(dialog).getByRole("button", { name }) };
}

/** Lets queued promise work and the renders it causes finish. */
export const settle = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});
