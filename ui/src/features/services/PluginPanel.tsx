// A recipe's panel page in a frame sandboxed to scripts only (an opaque origin: no access to the
// window, its storage or the shell's bridge). The frame loads the shell's fixed panel host page,
// whose own content-security policy lets inline scripts run, and which takes the panel's document
// from this window once. The panel then speaks only through the message bridge of panelBridge.ts.

import { useEffect, useRef, useState } from "react";
import { Spinner } from "@/components/ui/controls";
import { errorMessage } from "@/lib/ipc";
import { bridgeRequestType, handleBridge, loadPanelPage, wrapPanelDocument } from "./panelBridge";

/** The shell's panel host page (served beside the interface with a policy of its own). */
export const PANEL_FRAME_PATH = "panel-frame.html";
export const PANEL_DOCUMENT_MESSAGE = "kavrin.panel.document";

type Page = { kind: "loading" } | { kind: "error"; message: string } | { kind: "page"; html: string };

export function PluginPanel({ sessionId, recipeId }: { sessionId: string; recipeId: string }) {
  const [page, setPage] = useState<Page>({ kind: "loading" });
  const frame = useRef<HTMLIFrameElement>(null);
  // The document last handed to the frame: its host page asks once a load, the panel's own load must not get it again.
  const sent = useRef<string | null>(null);

  useEffect(() => {
    let current = true;
    setPage({ kind: "loading" });
    loadPanelPage(recipeId).then(
      (html) => {
        if (!current) return;
        if (!html) setPage({ kind: "error", message: "No panel HTML installed for this recipe." });
        else setPage({ kind: "page", html: wrapPanelDocument(html) });
      },
      (e: unknown) => current && setPage({ kind: "error", message: errorMessage(e) }),
    );
    return () => {
      current = false;
    };
  }, [recipeId]);

  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      const target = frame.current?.contentWindow;
      if (!target || e.source !== target) return;
      const type = bridgeRequestType(e.data);
      if (type === null) return;
      void handleBridge(sessionId, recipeId, type).then((answer) => target.postMessage(answer, "*"));
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, [sessionId, recipeId]);

  if (page.kind === "loading") {
    return (
      <div className="k-plugin-panel-wait">
        <Spinner />
      </div>
    );
  }
  if (page.kind === "error") {
    return (
      <p className="k-plugin-panel-error" data-testid="plugin-panel-error">
        {page.message}
      </p>
    );
  }
  const html = page.html;
  const onLoad = () => {
    if (sent.current === html) return;
    sent.current = html;
    frame.current?.contentWindow?.postMessage({ type: PANEL_DOCUMENT_MESSAGE, html }, "*");
  };
  return (
    <iframe
      key={`${recipeId}:${html.length}`}
      ref={frame}
      className="k-plugin-panel"
      data-testid="plugin-panel"
      title={`${recipeId} plugin panel`}
      sandbox="allow-scripts"
      src={PANEL_FRAME_PATH}
      onLoad={onLoad}
    />
  );
}
