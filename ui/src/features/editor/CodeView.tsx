// The code editor component: CodeMirror with the standard aids, the grammar
// of the file and colours from the application's design tokens.

import { useEffect, useRef } from "react";
import { basicSetup } from "codemirror";
import { Compartment, EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { HighlightStyle, StreamLanguage, syntaxHighlighting, type LanguageSupport, type StreamParser } from "@codemirror/language";
import { tags as t } from "@lezer/highlight";
import type { Extension } from "@codemirror/state";
import type { LanguageKey } from "./language";

const stream = (p: Promise<{ [k: string]: unknown }>, name: string) =>
  p.then((m) => StreamLanguage.define(m[name] as StreamParser<unknown>));

/** Grammars load with the editor's chunk but each only when a file needs it. */
export function loadLanguage(key: LanguageKey): Promise<LanguageSupport | Extension> {
  switch (key) {
    case "json":
      return import("@codemirror/lang-json").then((m) => m.json());
    case "javascript":
      return import("@codemirror/lang-javascript").then((m) => m.javascript({ typescript: true, jsx: true }));
    case "python":
      return import("@codemirror/lang-python").then((m) => m.python());
    case "yaml":
      return import("@codemirror/lang-yaml").then((m) => m.yaml());
    case "markdown":
      return import("@codemirror/lang-markdown").then((m) => m.markdown());
    case "toml":
      return stream(import("@codemirror/legacy-modes/mode/toml"), "toml");
    case "shell":
      return stream(import("@codemirror/legacy-modes/mode/shell"), "shell");
    case "nginx":
      return stream(import("@codemirror/legacy-modes/mode/nginx"), "nginx");
    case "dockerfile":
      return stream(import("@codemirror/legacy-modes/mode/dockerfile"), "dockerFile");
    case "properties":
      return stream(import("@codemirror/legacy-modes/mode/properties"), "properties");
  }
}

export function editorLayout(dark: boolean): Extension {
  return EditorView.theme(
    {
      "&": { color: "var(--ink)", backgroundColor: "var(--surface-sunken)", fontSize: "13px", height: "100%" },
      ".cm-scroller": { fontFamily: "var(--font-mono)", lineHeight: "1.5" },
      ".cm-content": { padding: "8px 0", caretColor: "var(--accent)" },
      ".cm-cursor, .cm-dropCursor": { borderLeftColor: "var(--accent)" },
      "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": {
        backgroundColor: "color-mix(in oklab, var(--accent) 24%, transparent)",
      },
      ".cm-activeLine": { backgroundColor: "color-mix(in oklab, var(--ink) 5%, transparent)" },
      ".cm-gutters": { backgroundColor: "var(--surface-sunken)", color: "var(--ink-faint)", borderRight: "1px solid var(--line)" },
      ".cm-activeLineGutter": { backgroundColor: "transparent", color: "var(--ink-muted)" },
      ".cm-selectionMatch": { backgroundColor: "color-mix(in oklab, var(--accent) 18%, transparent)" },
      ".cm-searchMatch": { backgroundColor: "color-mix(in oklab, var(--warning) 30%, transparent)" },
    },
    { dark },
  );
}

export function editorHighlight(): Extension {
  return syntaxHighlighting(
    HighlightStyle.define([
      { tag: t.comment, color: "var(--ink-faint)" },
      { tag: [t.keyword, t.moduleKeyword, t.controlKeyword], color: "var(--info)" },
      { tag: [t.string, t.special(t.string), t.regexp], color: "var(--success)" },
      { tag: [t.number, t.bool, t.null, t.atom], color: "var(--warning)" },
      { tag: [t.propertyName, t.attributeName, t.definition(t.variableName)], color: "var(--accent)" },
      { tag: [t.typeName, t.className, t.tagName, t.namespace], color: "var(--info)" },
      { tag: [t.function(t.variableName), t.labelName], color: "var(--accent)" },
      { tag: [t.operator, t.punctuation, t.separator], color: "var(--ink-muted)" },
      { tag: [t.heading, t.strong], color: "var(--ink)", fontWeight: "600" },
      { tag: t.emphasis, fontStyle: "italic" },
      { tag: t.link, color: "var(--accent)", textDecoration: "underline" },
      { tag: [t.invalid, t.deleted], color: "var(--danger)" },
    ]),
  );
}

export interface CodeViewProps {
  /** The text the editor starts with; later changes come from the user. */
  initial: string;
  /** Bumped to load `initial` again (a reload from the server). */
  generation: number;
  language: LanguageKey | null;
  readOnly: boolean;
  dark: boolean;
  onChange: (text: string) => void;
}

export function CodeView({ initial, generation, language, readOnly, dark, onChange }: CodeViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const langSlot = useRef(new Compartment());
  const roSlot = useRef(new Compartment());
  const themeSlot = useRef(new Compartment());
  const changed = useRef(onChange);
  changed.current = onChange;

  useEffect(() => {
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: initial,
        extensions: [
          basicSetup,
          langSlot.current.of([]),
          roSlot.current.of(EditorState.readOnly.of(readOnly)),
          themeSlot.current.of(editorLayout(dark)),
          editorHighlight(),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) changed.current(u.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = v;
    // Opening a file means editing it: the first keys typed go to the text, without a click first.
    v.focus();
    return () => {
      v.destroy();
      view.current = null;
    };
    // The view is made once; the slots below follow the props.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [generation]);

  useEffect(() => {
    let live = true;
    if (!language) return;
    void loadLanguage(language).then((ext) => {
      if (live) view.current?.dispatch({ effects: langSlot.current.reconfigure(ext) });
    });
    return () => {
      live = false;
    };
  }, [language, generation]);

  useEffect(() => {
    view.current?.dispatch({ effects: roSlot.current.reconfigure(EditorState.readOnly.of(readOnly)) });
  }, [readOnly]);
  useEffect(() => {
    view.current?.dispatch({ effects: themeSlot.current.reconfigure(editorLayout(dark)) });
  }, [dark]);

  return <div ref={host} className="k-editor-code" data-testid="code-view" />;
}
