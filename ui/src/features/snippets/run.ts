// Running a snippet: ask for each placeholder, fill them in and type the
// command into the terminal that was active when the run began.

import { toast } from "sonner";
import { textToBase64 } from "@/lib/base64";
import { errorMessage, terminal } from "@/lib/ipc";
import { askPrompt } from "@/stores/prompts";
import { useSessionsStore } from "@/stores/sessions";
import { fillPlaceholders, recordSnippetUse, type Snippet } from "./model";

export async function runSnippet(snippet: Snippet): Promise<boolean> {
  const sessions = useSessionsStore.getState();
  const entry = sessions.activeSessionId ? sessions.sessions[sessions.activeSessionId] : undefined;
  const terminalId = entry?.activeTerminalId;
  if (!entry || !terminalId) {
    toast.error("Open a terminal first.");
    return false;
  }
  const names = snippet.placeholders ?? [];
  const values: Record<string, string> = {};
  for (let i = 0; i < names.length; i++) {
    const last = i === names.length - 1;
    const answer = await askPrompt({
      title: snippet.name,
      description: snippet.command,
      label: names[i],
      required: false,
      confirmLabel: last ? (snippet.runImmediately ? "Run" : "Insert") : "Next",
    });
    if (answer === undefined) return false;
    values[names[i]] = answer;
  }
  let text = fillPlaceholders(snippet.command, values);
  if (snippet.runImmediately && !text.endsWith("\n")) text += "\n";
  try {
    await terminal.write(entry.id, terminalId, textToBase64(text));
  } catch (err) {
    toast.error("Could not run the snippet", { description: errorMessage(err) });
    return false;
  }
  document.querySelector<HTMLElement>(`[data-terminal-id="${CSS.escape(terminalId)}"] textarea`)?.focus();
  recordSnippetUse(snippet.id);
  return true;
}
