// The editor over a session's workspace: one file, saved back through its
// side's data source, the server's copy watched for outside changes.

import { useCallback, useEffect, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { toast } from "sonner";
import { Spinner } from "@/components/ui/controls";
import { errorMessage } from "@/lib/ipc";
import { queryClient } from "@/lib/queryClient";
import { askConfirm } from "@/stores/prompts";
import { useSettingsStore } from "@/stores/settings";
import { isDarkTheme } from "@/features/settings/theme";
import { parseEditorPath, useSessionFilesStore } from "@/features/files/sessionFiles";
import { sourceFor } from "@/features/files/source";
import { CodeView } from "./CodeView";
import { EditorToolbar } from "./EditorToolbar";
import { askAiAbout } from "@/features/assistant/assist";
import { languageFor } from "./language";
import { useEditorShortcuts } from "./useEditorShortcuts";
import { sameStat, useServerCopyWatch, type Baseline } from "./useServerCopyWatch";

export const READ_ONLY_NOTE =
  "Some bytes of this file are not valid UTF-8 and were shown as replacement characters, so it opens read-only: saving would overwrite the original bytes.";

const lastSegment = (p: string) => p.split("/").pop() || p;

export function EditorOverlay({ sessionId, path: editorPath }: { sessionId: string; path: string }) {
  const { side, path } = parseEditorPath(editorPath);
  const source = sourceFor(side, sessionId);
  const files = useSessionFilesStore.getState;
  const theme = useSettingsStore((s) => s.theme);
  const name = lastSegment(path);

  const [draft, setDraft] = useState<string | null>(() => files().bySession[sessionId]?.editorDraft ?? null);
  const [saved, setSaved] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [generation, setGeneration] = useState(0);
  const baseline = useRef<Baseline | null>(null);
  // The server's copy the buffer was read from or last written as. A dismissed change notice
  // moves the watch baseline on, not this: saving over a newer copy still asks.
  const loaded = useRef<Baseline | null>(null);
  const noticeUp = useRef(false);
  const discardAsked = useRef(false);

  const query = useQuery({ queryKey: ["file", sessionId, editorPath], queryFn: () => source.readText(path) });
  const read = query.data;
  const readOnly = read?.invalidUtf8 === true;
  const base = saved ?? read?.text ?? null;
  const content = draft ?? base;
  const dirty = content !== null && content !== base;

  useEffect(() => {
    files().setEditorDirty(sessionId, dirty);
    if (!dirty && base !== null) files().setEditorDraft(sessionId, null);
  }, [dirty, base, sessionId, files]);

  const onChange = (text: string) => {
    setDraft(text);
    files().setEditorDraft(sessionId, text === base ? null : text);
  };

  const takeBaseline = useCallback(async () => {
    if (!source.stat) return;
    try {
      const s = await source.stat(path);
      baseline.current = { sizeBytes: s.sizeBytes, modifiedAt: s.modifiedAt };
      loaded.current = baseline.current;
    } catch {
      // No baseline: nothing is watched until a save or a reload sets one.
    }
  }, [source, path]);

  const reload = useCallback(async () => {
    await queryClient.refetchQueries({ queryKey: ["file", sessionId, editorPath], exact: true });
    setSaved(null);
    setDraft(null);
    files().setEditorDraft(sessionId, null);
    files().setEditorDirty(sessionId, false);
    setGeneration((g) => g + 1);
    await takeBaseline();
    noticeUp.current = false;
  }, [sessionId, editorPath, files, takeBaseline]);

  // Watch the server's copy once it has been read.
  useServerCopyWatch({ active: query.isSuccess, stat: source.stat, path, dirty, takeBaseline, reload, watch: { baseline, noticeUp } });

  const save = useCallback(async () => {
    if (content === null || saving) return;
    if (readOnly) {
      toast.error("Could not save the file", { description: READ_ONLY_NOTE });
      return;
    }
    setSaving(true);
    try {
      // Writing over a copy that changed since it was read would lose someone's work: ask first.
      if (source.stat && loaded.current) {
        let now: Baseline | null = null;
        try {
          now = await source.stat(path);
        } catch {
          now = null;
        }
        if (now && !sameStat(now, loaded.current)) {
          const ok = await askConfirm({
            title: "Overwrite the newer copy on the server?",
            description: `${name} changed on the server after it was opened here. Saving replaces those changes.`,
            confirmLabel: "Save anyway",
            destructive: true,
          });
          if (!ok) return;
        }
      }
      await source.writeText(path, content);
      // The file's row shows its size and time: the listings of this side are out of date now.
      void queryClient.invalidateQueries({ queryKey: source.staleKey });
      setSaved(content);
      setDraft(null);
      files().setEditorDraft(sessionId, null);
      files().setEditorDirty(sessionId, false);
      if (source.stat) {
        const s = await source.stat(path);
        baseline.current = { sizeBytes: s.sizeBytes, modifiedAt: s.modifiedAt };
        loaded.current = baseline.current;
      }
      toast.success(`Saved ${name}`);
    } catch (err) {
      toast.error("Could not save the file", { description: errorMessage(err) });
    } finally {
      setSaving(false);
    }
  }, [content, saving, readOnly, source, path, name, files, sessionId]);

  const close = useCallback(async () => {
    if (discardAsked.current) return;
    if (dirty) {
      discardAsked.current = true;
      const ok = await askConfirm({
        title: "Discard unsaved changes?",
        description: `${name} has edits that were never written to the server.`,
        confirmLabel: "Discard",
        destructive: true,
      });
      discardAsked.current = false;
      if (!ok) return;
    }
    files().setEditorPath(sessionId, null);
  }, [dirty, name, files, sessionId]);

  useEditorShortcuts(save, close);

  return (
    <div className="k-editor-overlay" data-testid="file-editor">
      <EditorToolbar path={path} dirty={dirty} saving={saving} readOnly={readOnly} onSave={() => void save()} onClose={() => void close()}
        onAskAi={() => void askAiAbout([{ path, kind: "file", where: side }])}
      />
      {readOnly ? (
        <p className="k-editor-note" role="note" data-testid="editor-read-only">
          {READ_ONLY_NOTE}
        </p>
      ) : null}
      <div className="k-editor-body">
        {query.isError ? (
          <p className="k-editor-error" data-testid="editor-error">
            {errorMessage(query.error)}
          </p>
        ) : content === null ? (
          <div className="k-editor-loading">
            <Spinner />
          </div>
        ) : (
          <CodeView
            key={generation}
            initial={content}
            generation={generation}
            language={languageFor(path)}
            readOnly={readOnly}
            dark={isDarkTheme(theme)}
            onChange={onChange}
          />
        )}
      </div>
    </div>
  );
}
