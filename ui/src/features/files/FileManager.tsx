// The file half of a session's Terminal view: the remote pane, with the
// optional local pane above it, or the one local pane of the session on this
// computer.

import { toast } from "sonner";
import type { SessionEntry } from "@/stores/sessions";
import { isLocalSession } from "@/stores/sessions";
import { useSettingsStore } from "@/stores/settings";
import type { FsEntry } from "@/types/ipc";
import { FilePane, type EntryAction } from "./FilePane";
import { askDiscardFor, openLocalFile, openRemoteFile } from "./ops";
import { localEditorPath, openInEditor, useSessionFiles, useSessionFilesStore } from "./sessionFiles";
import { localSource, remoteSource } from "./source";

const unavailable = (what: string) => () => toast(`${what} is not available in this build yet.`);

export function FileManager({ sessionId, session }: { sessionId: string; session: SessionEntry }) {
  const files = useSessionFiles(sessionId);
  const dualPane = useSettingsStore((s) => s.dualPane);
  const localStartPath = useSettingsStore((s) => s.localStartPath);
  const setSetting = useSettingsStore((s) => s.set);
  const store = useSessionFilesStore.getState;
  const localOnly = isLocalSession(session);

  const localPath = files.localPath || (localOnly ? files.currentPath : "") || localStartPath;
  const navigateLocal = (p: string) => {
    store().setLocalPath(sessionId, p);
    setSetting("localStartPath", p);
  };
  const editLocal: EntryAction = {
    label: "Edit",
    filesOnly: true,
    run: (e: FsEntry) => void openInEditor(sessionId, localEditorPath(e.path), askDiscardFor),
  };
  const localPane = (
    <FilePane
      source={localSource}
      path={localPath}
      title="This computer"
      onNavigate={navigateLocal}
      onOpenFile={(e) => void openLocalFile(e.path)}
      entryActions={[editLocal]}
      menuItems={localOnly ? [] : [{ label: "Hide local pane", run: () => setSetting("dualPane", false) }]}
    />
  );
  if (localOnly) return <div className="k-file-manager" data-testid="file-manager">{localPane}</div>;

  const profileId = session.snapshot.profileId ?? sessionId;
  const remote = remoteSource(sessionId);
  const remotePane = (
    <FilePane
      source={remote}
      profileId={profileId}
      path={files.currentPath}
      title={session.snapshot.host}
      onNavigate={(p) => store().setCurrentPath(sessionId, p)}
      onOpenFile={(e) => void openRemoteFile(sessionId, e)}
      entryActions={[
        { label: "Edit", filesOnly: true, run: (e) => void openInEditor(sessionId, e.path, askDiscardFor) },
        { label: "Download to…", run: unavailable("Queued downloads") },
      ]}
      menuItems={[
        { label: "Search on the server", run: unavailable("Remote search") },
        { label: "Compare with local…", run: unavailable("Folder comparison") },
        { label: "Upload files", run: unavailable("Queued uploads") },
        { label: "Upload folders", run: unavailable("Queued uploads") },
        { label: dualPane ? "Hide local pane" : "Show local pane", run: () => setSetting("dualPane", !dualPane) },
      ]}
    />
  );
  if (!dualPane) return <div className="k-file-manager" data-testid="file-manager">{remotePane}</div>;
  const share = Math.min(85, Math.max(15, useSettingsStore.getState().localPaneSize));
  return (
    <div className="k-file-manager is-split" data-testid="file-manager">
      <div className="k-fm-local" style={{ flexBasis: `${share}%` }}>
        {localPane}
      </div>
      <div className="k-fm-remote">{remotePane}</div>
    </div>
  );
}
