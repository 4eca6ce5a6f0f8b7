// The editor over a session's workspace: one file, saved back through its
// side's data source, the server's copy watched for outside changes.

import { useCallback, useEffect, useRef, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { toast } from "sonner";
import { Save, Sparkles, X } from "lucide-react";
import { Button } from "@/components/ui/Button";
import { Spinner, Tooltip } from "@/components/ui/controls";
import { errorMessage } from "@/lib/ipc";
import { isMacOS } from "@/lib/platform";
import { queryClient } from "@/lib/queryClient";
import { askConfirm } from "@/stores/prompts";
import { useSettingsStore } from "@/stores/settings";
import { isDarkTheme } from "@/features/settings/theme";
import { parseEditorPath, useSessionFilesStore } from "@/features/files/sessionFiles";
import { sourceFor } from "@/features/files/source";
import type { FileStat } from "@/types/ipc";
import { CodeView } from "./CodeView";
import { languageFor } from "./language";

export const WATCH_INTERVAL_MS = 3000;

export const READ_ONLY_NOTE =
  "Some bytes of this file are not valid UTF-8 and were shown as replacement characters, so it opens read-only: saving would overwrite the original bytes.";

type Baseline = { sizeBytes: number; modifiedAt: number | null };
const sameStat = (a: Baseline, b: Baseline) => a.sizeBytes === b.sizeBytes && a.modifiedAt === b.modifiedAt;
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

  // Watch the server's copy once it has been read; one stat per tick, never a read.
  const dirtyRef = useRef(dirty);
  dirtyRef.current = dirty;
  const readOk = query.isSuccess;
  useEffect(() => {
    if (!readOk || !source.stat) return;
    void takeBaseline();
    const stat = source.stat;
    const timer = setInterval(() => {
      if (noticeUp.current || !baseline.current) return;
      void stat(path).then(
        (s: FileStat) => {
          const seen = { sizeBytes: s.sizeBytes, modifiedAt: s.modifiedAt };
          if (noticeUp.current || !baseline.current || sameStat(seen, baseline.current)) return;
          noticeUp.current = true;
          const settle = () => {
            if (!noticeUp.current) return;
            baseline.current = seen;
            noticeUp.current = false;
          };
          const opts = {
            action: { label: "Reload", onClick: () => void reload() },
            onDismiss: settle,
            onAutoClose: settle,
          };
          if (dirtyRef.current)
            toast.warning("This file changed on the server", { ...opts, description: "You have unsaved edits. Reload will discard them." });
          else toast("This file changed on the server", opts);
        },
        () => undefined,
      );
    }, WATCH_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [readOk, source, path, takeBaseline, reload]);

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

  useEffect(() => {
    const onKey = (ev: KeyboardEvent) => {
      if ((ev.metaKey || ev.ctrlKey) && ev.key.toLowerCase() === "s") {
        ev.preventDefault();
        void save();
      } else if (ev.key === "Escape" && !ev.defaultPrevented && !document.querySelector("[role=dialog]")) {
        void close();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [save, close]);

  return (
    <div className="k-editor-overlay" data-testid="file-editor">
      <header className="k-editor-header">
        <span className="k-editor-path" title={path}>
          {path}
        </span>
        {dirty ? (
          <Tooltip content="Unsaved changes">
            <span className="k-editor-dirty" data-testid="editor-dirty" aria-label="Unsaved changes" />
          </Tooltip>
        ) : null}
        <span className="k-editor-spacer" />
        <Tooltip content="Ask AI about this file">
          <Button size="sm" variant="ghost" onClick={() => toast("Kavrin AI is not available in this build yet.")}>
            <Sparkles size={14} /> Ask AI
          </Button>
        </Tooltip>
        <Tooltip content={`Save (${isMacOS() ? "⌘S" : "Ctrl+S"})`}>
          <Button size="sm" variant="primary" disabled={!dirty || saving || readOnly} onClick={() => void save()}>
            {saving ? <Spinner size={14} /> : <Save size={14} />} Save
          </Button>
        </Tooltip>
        <Button size="icon-sm" variant="ghost" aria-label="Close editor" onClick={() => void close()}>
          <X size={14} />
        </Button>
      </header>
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
