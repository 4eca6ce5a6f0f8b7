// A recipe panel's page and its message bridge to the host: probe, install, uninstall, always of the
// panel's own session and recipe, installs and uninstalls only after the user confirms.

import { toast } from "sonner";
import { catalogue, errorMessage, services } from "@/lib/ipc";
import { askConfirm } from "@/stores/prompts";
import type { ServiceProbe, ServiceRun } from "@/types/ipc";
import { ensureSudoPasswordForSession } from "./sudoPassword";

const PANEL_STYLE = "body{font:12px/1.4 system-ui,sans-serif;margin:12px;color:#e8e6e3;background:#1a1a1a}button{margin:4px 4px 0 0}";

/** A whole document is used as it is; a fragment goes into a small dark document. */
export function wrapPanelDocument(body: string): string {
  const text = body.trim();
  const head = text.slice(0, 9).toLowerCase();
  if (head.startsWith("<!doctype") || head.startsWith("<html")) return text;
  return `<!doctype html><html><head><meta charset="utf-8"><style>${PANEL_STYLE}</style></head><body>${text}</body></html>`;
}

/** The installed panel page of a recipe, or null. */
export const loadPanelPage = (recipeId: string): Promise<string | null> => catalogue.panelHtml(recipeId);

export interface BridgeAnswer {
  type: "kavrin.result";
  request: string;
  ok: boolean;
  probe?: ServiceProbe;
  run?: ServiceRun;
  error?: string;
}

/** The type of a panel's request, or null for anything that is not one. */
export function bridgeRequestType(data: unknown): string | null {
  if (typeof data !== "object" || data === null) return null;
  const type = (data as { type?: unknown }).type;
  return typeof type === "string" ? type : null;
}

export async function handleBridge(sessionId: string, recipeId: string, type: string): Promise<BridgeAnswer> {
  const answer = (rest: Omit<BridgeAnswer, "type" | "request">): BridgeAnswer => ({ type: "kavrin.result", request: type, ...rest });
  try {
    if (type === "kavrin.probe") return answer({ ok: true, probe: await services.probeOne(sessionId, recipeId) });
    if (type === "kavrin.install" || type === "kavrin.uninstall") {
      const install = type === "kavrin.install";
      const confirmed = await askConfirm({
        title: install ? `Install ${recipeId}?` : `Uninstall ${recipeId}?`,
        description: `The recipe's panel asks to ${install ? "install" : "uninstall"} ${recipeId} on this server.`,
        confirmLabel: install ? "Install" : "Uninstall",
        destructive: !install,
      });
      if (!confirmed) return answer({ ok: false, error: `The user declined to ${install ? "install" : "uninstall"} ${recipeId}.` });
      const sudoPassword = await ensureSudoPasswordForSession(sessionId);
      const run = install ? await services.install(sessionId, recipeId, sudoPassword) : await services.uninstall(sessionId, recipeId, sudoPassword);
      toast(`${install ? "Installing" : "Removing"} ${recipeId}…`);
      return answer({ ok: true, run });
    }
    return answer({ ok: false, error: `Unsupported bridge call: ${type}` });
  } catch (e) {
    const message = errorMessage(e);
    toast.error(message);
    return answer({ ok: false, error: message });
  }
}
