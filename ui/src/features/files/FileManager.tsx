// The file half of a session's Terminal view: the remote pane, with the
// optional local pane above it in a resizable split, or the one local pane of
// the session on this computer. The frame owns the work that crosses panes:
// transfers, drags out of the window, desktop drops, search and archives.

import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { Group, Panel, Separator } from "react-resizable-panels";
import { toast } from "sonner";
import { openLocalSession } from "@/features/connection/connect";
import { errorMessage } from "@/lib/ipc";
import { queryClient } from "@/lib/queryClient";
import { fileDrops, openFileDialog, revealItem, windowService, type FileDropEvent } from "@/lib/shell";
import type { SessionEntry } from "@/stores/sessions";
import { isLocalSession } from "@/stores/sessions";
import { useSettingsStore } from "@/stores/settings";
import type { DirectoryListing, FsEntry, SearchHit } from "@/types/ipc";
import { basename, parentPath } from "@/lib/format";
import { eventPointToCss, normalizeDroppedPath, paneTargetAt, takeDrop, type DragPayload, type PaneTarget } from "./dnd";
import { filesOnly, type EntryAction } from "./FileContextMenu";
import { FilePane } from "./FilePane";
import { askAiAbout } from "@/features/assistant/assist";
import { filterDroppedPaths } from "./logic";
import {
  askDiscardFor,
  canExtract,
  compressEntries,
  copyIntoLocal,
  downloadTo,
  dragLocalOut,
  dragRemoteOut,
  extractHere,
  openLocalFile,
  openLocalWithApp,
  openRemoteFile,
  openRemoteWithApp,
  openTerminalHere,
  queueDownloads,
  queueUploads,
  uploadFromDialog,
} from "./ops";
import { localEditorPath, openInEditor, useSessionFiles, useSessionFilesStore } from "./sessionFiles";
import { localSource, remoteSource, type FileDataSource } from "./source";

// The search and compare dialogs load on first use; until then they have no state to keep.
const CompareDialog = lazy(() => import("@/features/deploy/CompareDialog").then((m) => ({ default: m.CompareDialog })));
const RemoteSearch = lazy(() => import("./RemoteSearch").then((m) => ({ default: m.RemoteSearch })));

const MIN_SHARE = 15;

/** A pane's folder: the one asked for, else the starting folder its listing resolved. */
function shownDir(source: FileDataSource, path: string): string {
  if (path) return path;
  return queryClient.getQueryData<DirectoryListing>(source.listKey(path))?.path ?? "";
}

interface Hover {
  side: "local" | "remote";
  path: string;
}

/** Desktop drops while the frame is shown: hover highlight, then copy or upload. */
function useDesktopDrops(sessionId: string, onDrop: (target: PaneTarget, paths: string[]) => Promise<void>) {
  const [hover, setHover] = useState<Hover | null>(null);
  const hoverRef = useRef<Hover | null>(null);
  const drop = useRef(onDrop);
  drop.current = onDrop;

  useEffect(() => {
    let scale = 1;
    let live = true;
    windowService.scaleFactor().then(
      (f) => void (scale = typeof f === "number" ? f : 1),
      () => undefined,
    );
    const set = (h: Hover | null) => {
      hoverRef.current = h;
      if (live) setHover(h);
    };
    const ours = (p: { x: number; y: number }) => {
      const css = eventPointToCss(p, scale);
      const t = paneTargetAt(css.x, css.y);
      return t && t.sessionId === sessionId ? t : null;
    };
    const fail = (err: unknown) => {
      set(null);
      toast.error("Could not drop files", { description: errorMessage(err) });
    };
    const onEnter = (e: FileDropEvent) => {
      try {
        const t = ours(e.position);
        set(t ? { side: t.side, path: t.path } : null);
      } catch (err) {
        fail(err);
      }
    };
    const onDropEvent = (e: FileDropEvent) => {
      try {
        const last = hoverRef.current;
        const t = ours(e.position) ?? (last ? { ...last, sessionId } : null);
        set(null);
        if (!t) return;
        const paths = filterDroppedPaths(
          (e.paths ?? []).map(normalizeDroppedPath).filter((p): p is string => p !== null),
        );
        if (paths.length === 0 || !takeDrop(paths, t)) return;
        void drop.current(t, paths).catch(fail);
      } catch (err) {
        fail(err);
      }
    };
    const offs = [fileDrops.onEnter(onEnter), fileDrops.onDrop(onDropEvent), fileDrops.onLeave(() => set(null))];
    return () => {
      live = false;
      for (const off of offs) void off.then((f) => f());
    };
  }, [sessionId]);

  return hover;
}

export function FileManager({ sessionId, session }: { sessionId: string; session: SessionEntry }) {
  const files = useSessionFiles(sessionId);
  const dualPane = useSettingsStore((s) => s.dualPane);
  const localStartPath = useSettingsStore((s) => s.localStartPath);
  const setSetting = useSettingsStore((s) => s.set);
  const store = useSessionFilesStore.getState;
  const localOnly = isLocalSession(session);
  const [search, setSearch] = useState<{ open: boolean; seed: string }>({ open: false, seed: "" });
  const [searchUsed, setSearchUsed] = useState(false);
  const [compare, setCompare] = useState<{ localPath: string; remotePath: string } | null>(null);
  if (search.open && !searchUsed) setSearchUsed(true);

  const localPath = files.localPath || (localOnly ? files.currentPath : "") || localStartPath;
  const remotePath = files.currentPath;
  const remote = remoteSource(sessionId);
  // Transfers go to the folder a pane shows, also while it still sits on its starting folder.
  const localDir = () => shownDir(localSource, localPath);
  const remoteDir = () => shownDir(remote, remotePath);

  const hover = useDesktopDrops(sessionId, async (target, paths) => {
    if (target.side === "remote") await queueUploads(sessionId, paths, target.path);
    else await copyIntoLocal(paths, target.path);
  });

  const navigateLocal = (p: string) => {
    store().setLocalPath(sessionId, p);
    setSetting("localStartPath", p);
  };

  const onCrossDrop = (payload: DragPayload, target: PaneTarget) => {
    if (payload.side === "local") void queueUploads(sessionId, payload.paths, target.path);
    else void queueDownloads(sessionId, payload.paths, target.path);
  };

  // The session on this computer opens its terminals itself; a server session sends local rows there.
  const localTerminalSession = localOnly ? sessionId : () => openLocalSession();
  const localActions: EntryAction[] = [
    { label: "Edit", when: filesOnly, run: (e: FsEntry) => void openInEditor(sessionId, localEditorPath(e.path), askDiscardFor) },
    { label: "Open terminal here", run: (e) => void openTerminalHere(localTerminalSession, e) },
    {
      label: "Reveal in file manager",
      run: (e) => void revealItem(e.path).catch((err) => toast.error("Could not show the item", { description: errorMessage(err) })),
    },
  ];
  const showRemote = !localOnly;
  const split = showRemote && dualPane;

  const localPane = (
    <FilePane
      source={localSource}
      sessionId={sessionId}
      path={localPath}
      title="This computer"
      onNavigate={navigateLocal}
      onOpenFile={(e) => void openLocalFile(e.path)}
      onOpenWith={(e) => void openLocalWithApp(e.path)}
      entryActions={localActions}
      sendAction={split ? { label: "Upload to server", run: (paths) => void queueUploads(sessionId, paths, remoteDir()) } : undefined}
      menuItems={split ? [{ label: "Hide local pane", run: () => setSetting("dualPane", false) }] : []}
      onCrossDrop={onCrossDrop}
      onDragOut={async (entries) => {
        await dragLocalOut(entries.map((e) => e.path));
        return true;
      }}
      hoverDir={hover?.side === "local" ? hover.path : null}
    />
  );
  if (!showRemote) {
    return (
      <div className="k-file-manager" data-testid="file-manager">
        {localPane}
      </div>
    );
  }

  // With the local pane on a folder, compare that one; else ask for a folder and show it there.
  const compareWithLocal = async () => {
    let folder = localDir();
    if (!dualPane || !folder) {
      const picked = await openFileDialog({ title: "Local folder to compare", directory: true });
      const chosen = (Array.isArray(picked) ? picked[0] : picked)?.trim();
      if (!chosen) return;
      folder = chosen;
      navigateLocal(chosen);
      setSetting("dualPane", true);
    }
    setCompare({ localPath: folder, remotePath: remoteDir() || "/" });
  };

  const profileId = session.snapshot.profileId ?? sessionId;
  const openRemote = (e: { path: string; name: string }) => void openRemoteFile(sessionId, e);
  const remoteActions: EntryAction[] = [
    { label: "Edit", when: filesOnly, run: (e) => void openInEditor(sessionId, e.path, askDiscardFor) },
    { label: "Ask AI…", run: (_e, targets) => void askAiAbout(targets.map((t) => ({ path: t.path, kind: t.kind === "directory" ? "folder" : "file", where: "remote" }))) },
    { label: "Open terminal here", run: (e) => void openTerminalHere(sessionId, e) },
    { label: "Download to…", run: (e) => void downloadTo(sessionId, e) },
    { label: "Compress…", run: (_e, targets) => void compressEntries(sessionId, targets) },
    { label: "Extract here", when: canExtract, run: (e) => void extractHere(sessionId, e) },
  ];
  const onSearchHit = (h: SearchHit) => {
    store().setCurrentPath(sessionId, parentPath(h.path));
    openRemote({ path: h.path, name: h.name || basename(h.path) });
  };

  const remotePane = (
    <FilePane
      source={remote}
      sessionId={sessionId}
      profileId={profileId}
      path={remotePath}
      title={session.snapshot.host}
      onNavigate={(p) => store().setCurrentPath(sessionId, p)}
      onOpenFile={openRemote}
      onOpenWith={(e) => void openRemoteWithApp(sessionId, e.path)}
      entryActions={remoteActions}
      sendAction={split ? { label: "Download to this computer", run: (paths) => void queueDownloads(sessionId, paths, localDir()) } : undefined}
      menuItems={[
        { label: "Search on the server", run: () => setSearch({ open: true, seed: "" }) },
        { label: "Compare with local…", run: () => void compareWithLocal() },
        { label: "Upload files", run: () => void uploadFromDialog(sessionId, remoteDir(), false) },
        { label: "Upload folders", run: () => void uploadFromDialog(sessionId, remoteDir(), true) },
        { label: dualPane ? "Hide local pane" : "Show local pane", run: () => setSetting("dualPane", !dualPane) },
      ]}
      onTreeSearch={(q) => setSearch({ open: true, seed: q })}
      onCrossDrop={onCrossDrop}
      onDragOut={(entries, cancelled) => dragRemoteOut(sessionId, entries, cancelled)}
      hoverDir={hover?.side === "remote" ? hover.path : null}
    />
  );

  const compareDialog = compare ? (
    <Suspense fallback={null}>
      <CompareDialog sessionId={sessionId} localPath={compare.localPath} remotePath={compare.remotePath} open onOpenChange={(o) => !o && setCompare(null)} />
    </Suspense>
  ) : null;
  const searchDialog =
    search.open || searchUsed ? (
      <Suspense fallback={null}>
        <RemoteSearch
          sessionId={sessionId}
          root={remoteDir() || "/"}
          open={search.open}
          onOpenChange={(open) => setSearch((s) => (open ? { ...s, open } : { open: false, seed: "" }))}
          onNavigate={(p) => store().setCurrentPath(sessionId, p)}
          onOpenFile={onSearchHit}
          initialQuery={search.seed}
        />
      </Suspense>
    ) : null;

  if (!split) {
    return (
      <div className="k-file-manager" data-testid="file-manager">
        {remotePane}
        {searchDialog}
        {compareDialog}
      </div>
    );
  }
  const share = Math.min(100 - MIN_SHARE, Math.max(MIN_SHARE, useSettingsStore.getState().localPaneSize));
  return (
    <div className="k-file-manager is-split" data-testid="file-manager">
      <Group
        orientation="vertical"
        className="k-fm-split"
        onLayoutChanged={(layout) => {
          const v = layout.local;
          if (typeof v === "number" && Number.isFinite(v)) setSetting("localPaneSize", Math.round(v));
        }}
      >
        <Panel id="local" defaultSize={`${share}`} minSize={`${MIN_SHARE}`} className="k-fm-local">
          {localPane}
        </Panel>
        <Separator className="k-fm-separator" aria-label="Resize the local pane" />
        <Panel id="remote" minSize={`${MIN_SHARE}`} className="k-fm-remote">
          {remotePane}
        </Panel>
      </Group>
      {searchDialog}
      {compareDialog}
    </div>
  );
}
