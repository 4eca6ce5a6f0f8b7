// The file fields of each open session: the panes' directories and the file
// open in the editor with its unsaved draft. Kept in memory beside the
// session store and dropped with the session.

import { create } from "zustand";
import { registerSessionStore } from "@/stores/sessionScope";

export interface SessionFiles {
  currentPath: string;
  localPath: string;
  editorPath: string | null;
  editorDraft: string | null;
  editorDirty: boolean;
}

export const EMPTY_FILES: SessionFiles = {
  currentPath: "",
  localPath: "",
  editorPath: null,
  editorDraft: null,
  editorDirty: false,
};

interface SessionFilesState {
  bySession: Record<string, SessionFiles>;
  setCurrentPath: (sessionId: string, path: string) => void;
  setLocalPath: (sessionId: string, path: string) => void;
  /** A different path also drops the draft and the dirty flag. */
  setEditorPath: (sessionId: string, path: string | null) => void;
  setEditorDraft: (sessionId: string, draft: string | null) => void;
  setEditorDirty: (sessionId: string, dirty: boolean) => void;
  forget: (sessionId: string) => void;
}

const patch = (s: SessionFilesState, id: string, f: (e: SessionFiles) => Partial<SessionFiles>) => {
  const e = s.bySession[id] ?? EMPTY_FILES;
  return { bySession: { ...s.bySession, [id]: { ...e, ...f(e) } } };
};

export const useSessionFilesStore = create<SessionFilesState>()((set) => ({
  bySession: {},
  setCurrentPath: (id, currentPath) => set((s) => patch(s, id, () => ({ currentPath }))),
  setLocalPath: (id, localPath) => set((s) => patch(s, id, () => ({ localPath }))),
  setEditorPath: (id, editorPath) =>
    set((s) =>
      patch(s, id, (e) =>
        e.editorPath === editorPath ? {} : { editorPath, editorDraft: null, editorDirty: false },
      ),
    ),
  setEditorDraft: (id, editorDraft) => set((s) => patch(s, id, () => ({ editorDraft }))),
  setEditorDirty: (id, editorDirty) => set((s) => patch(s, id, () => ({ editorDirty }))),
  forget: (id) =>
    set((s) => {
      if (!(id in s.bySession)) return s;
      const { [id]: _gone, ...rest } = s.bySession;
      void _gone;
      return { bySession: rest };
    }),
}));

export const useSessionFiles = (sessionId: string): SessionFiles =>
  useSessionFilesStore((s) => s.bySession[sessionId] ?? EMPTY_FILES);

/** Sessions that hold unsaved edits, for the quit guard. */
export const dirtySessionIds = (): string[] =>
  Object.entries(useSessionFilesStore.getState().bySession)
    .filter(([, f]) => f.editorDirty)
    .map(([id]) => id);

// A closed session takes its file fields with it; a tab kept across a reconnect keeps its
// directories and its unsaved draft.
registerSessionStore({
  name: "session files",
  has: (id) => id in useSessionFilesStore.getState().bySession,
  forget: (id) => useSessionFilesStore.getState().forget(id),
  rekey: (oldId, newId) =>
    useSessionFilesStore.setState((s) => {
      const files = s.bySession[oldId];
      if (!files) return s;
      const { [oldId]: _gone, ...rest } = s.bySession;
      void _gone;
      return { bySession: { ...rest, [newId]: files } };
    }),
});

/**
 * Opens a file in a session's editor. With unsaved edits of another file
 * held, it asks first: edits are never dropped silently.
 */
export async function openInEditor(
  sessionId: string,
  path: string,
  confirm: (name: string) => Promise<boolean>,
): Promise<boolean> {
  const cur = useSessionFilesStore.getState().bySession[sessionId] ?? EMPTY_FILES;
  if (cur.editorPath === path) return true;
  if (cur.editorPath && cur.editorDirty) {
    const name = cur.editorPath.split("/").pop() || cur.editorPath;
    if (!(await confirm(name))) return false;
  }
  useSessionFilesStore.getState().setEditorPath(sessionId, path);
  return true;
}

// The editor holds one file per session. A file of this computer is marked
// with a prefix; server paths are absolute, so the two never collide.
const LOCAL_PREFIX = "local:";
export const localEditorPath = (path: string) => `${LOCAL_PREFIX}${path}`;
export function parseEditorPath(editorPath: string): { side: "local" | "remote"; path: string } {
  return editorPath.startsWith(LOCAL_PREFIX)
    ? { side: "local", path: editorPath.slice(LOCAL_PREFIX.length) }
    : { side: "remote", path: editorPath };
}
