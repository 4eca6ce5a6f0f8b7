// The editor overlay as the workspace sees it: a small shell that fetches the
// code editor's chunk the first time a file is opened.

import { lazy, Suspense } from "react";
import { Spinner } from "@/components/ui/controls";

const EditorOverlay = lazy(() => import("./EditorOverlay").then((m) => ({ default: m.EditorOverlay })));

export function FileEditor({ sessionId, path }: { sessionId: string; path: string }) {
  return (
    <Suspense
      fallback={
        <div className="k-editor-overlay k-editor-loading" data-testid="editor-loading">
          <Spinner />
        </div>
      }
    >
      <EditorOverlay key={path} sessionId={sessionId} path={path} />
    </Suspense>
  );
}
