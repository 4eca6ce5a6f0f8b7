// The small Markdown subset of the assistant's replies. Nothing here is HTML: the renderer turns
// every node into text or a fixed element, so a reply can never inject markup.

export type InlineNode =
  | { type: "text"; text: string }
  | { type: "code"; text: string }
  | { type: "strong" | "em" | "del"; children: InlineNode[] }
  | { type: "link"; href: string; children: InlineNode[] };

export type MarkdownBlock =
  | { type: "paragraph"; children: InlineNode[] }
  | { type: "heading"; level: 1 | 2 | 3; children: InlineNode[] }
  | { type: "blockquote"; children: InlineNode[] }
  | { type: "code"; lang: string; text: string }
  | { type: "list"; ordered: boolean; items: InlineNode[][] }
  | { type: "rule" }
  | { type: "table"; headers: InlineNode[][]; rows: InlineNode[][][] };

// Inline forms in their order of precedence at one position. A form with a lead matches the one
// character before its marker as group 1 (the marker must not follow another one), because
// JavaScriptCore runs look-behind patterns without its compiler, several times slower.
interface InlineForm {
  /** A character every match holds: a text without it is not searched. */
  marker: string;
  re: RegExp;
  lead: boolean;
  make: (inner: string, m: RegExpExecArray) => InlineNode;
}
const wrap = (type: "strong" | "em" | "del") => (inner: string): InlineNode => ({ type, children: parseInline(inner) });
const INLINE_FORMS: InlineForm[] = [
  { marker: "`", re: /`([^`]+)`/g, lead: false, make: (inner) => ({ type: "code", text: inner }) },
  { marker: "*", re: /\*\*([\s\S]+?)\*\*/g, lead: false, make: wrap("strong") },
  { marker: "_", re: /__([\s\S]+?)__/g, lead: false, make: wrap("strong") },
  { marker: "*", re: /(^|[^*])\*(?!\*)([\s\S]*?[^*])\*(?!\*)/g, lead: true, make: wrap("em") },
  { marker: "_", re: /(^|[^_])_(?!_)([\s\S]*?[^_])_(?!_)/g, lead: true, make: wrap("em") },
  { marker: "~", re: /~~([\s\S]+?)~~/g, lead: false, make: wrap("del") },
  { marker: "](", re: /\[([^\]]*)\]\((https?:[^)\s]+)\)/g, lead: false, make: (inner, m) => ({ type: "link", href: m[2]!, children: parseInline(inner) }) },
];

/** The form's first match whose marker starts at `pos` or later, with that start. */
function findForm(form: InlineForm, text: string, pos: number): RegExpExecArray | null {
  form.re.lastIndex = form.lead ? Math.max(0, pos - 1) : pos;
  return form.re.exec(text);
}
const startOf = (form: InlineForm, m: RegExpExecArray) => (form.lead ? m.index + m[1]!.length : m.index);

const ANY_MARKER = /[`*_~\]]/;

export function parseInline(text: string): InlineNode[] {
  // Most label and cell texts hold no marker at all.
  if (!ANY_MARKER.test(text)) return [{ type: "text", text }];
  const out: InlineNode[] = [];
  const count = INLINE_FORMS.length;
  // Each form's next match from the scan position and where its marker starts; a form that found
  // none is never searched again, so a long reply costs one pass per form rather than one per node.
  const found: (RegExpExecArray | null | undefined)[] = new Array(count);
  const starts: number[] = new Array(count).fill(-1);
  for (let f = 0; f < count; f++) found[f] = text.includes(INLINE_FORMS[f]!.marker) ? undefined : null;
  let pos = 0;
  for (;;) {
    let best = -1;
    for (let f = 0; f < count; f++) {
      let m = found[f];
      if (m === null) continue;
      if (m === undefined || starts[f]! < pos) {
        m = findForm(INLINE_FORMS[f]!, text, pos);
        found[f] = m;
        if (!m) continue;
        starts[f] = startOf(INLINE_FORMS[f]!, m);
      }
      if (best < 0 || starts[f]! < starts[best]!) best = f;
    }
    if (best < 0) break;
    const form = INLINE_FORMS[best]!;
    const m = found[best]!;
    const start = starts[best]!;
    if (start > pos) out.push({ type: "text", text: text.slice(pos, start) });
    out.push(form.make(form.lead ? m[2]! : m[1]!, m));
    pos = m.index + m[0].length;
  }
  if (pos < text.length) out.push({ type: "text", text: text.slice(pos) });
  return out.length ? out : [{ type: "text", text: "" }];
}

const FENCE = /^```/;
// Spelled out rather than with a back-reference, which JavaScriptCore runs uncompiled.
const RULE = /^\s*(?:-\s*-\s*-|\*\s*\*\s*\*|_\s*_\s*_)\s*$/;
const HEADING = /^(#{1,3})\s+(\S.*)$/;
const QUOTE = /^\s*>[ \t]/;
const UNORDERED = /^\s*[-*+]\s+/;
const ORDERED = /^\s*\d+[.)]\s+/;
const DIVIDER = /^[\s:|-]*\|\s*$/;

const BLANK = /^\s*$/;
const isBlank = (line: string) => BLANK.test(line);
const LEADS = "`-*_#>+0123456789";

/** Whether a line may open a block other than a table or a paragraph: most lines start with a
 * letter, and this spares them the block patterns. */
function mayOpenBlock(line: string): boolean {
  let k = 0;
  while (line[k] === " " || line[k] === "\t") k++;
  const c = line[k];
  return c === undefined || LEADS.includes(c) || /\s/.test(c);
}

/** A line that ends a paragraph: blank, a fence, a heading, a list item or a quote. */
const endsParagraph = (l: string) => mayOpenBlock(l) && (isBlank(l) || FENCE.test(l) || HEADING.test(l) || UNORDERED.test(l) || ORDERED.test(l) || QUOTE.test(l));
const isDivider = (line: string | undefined) => line !== undefined && DIVIDER.test(line) && line.includes("---");

function cells(line: string): InlineNode[][] {
  let t = line.trim();
  if (t.startsWith("|")) t = t.slice(1);
  if (t.endsWith("|")) t = t.slice(0, -1);
  return t.split("|").map((c) => parseInline(c.trim()));
}

export function parseMarkdown(source: string): MarkdownBlock[] {
  const lines = source.replace(/\r\n/g, "\n").split("\n");
  const blocks: MarkdownBlock[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i]!;
    if (!mayOpenBlock(line)) {
      // only a table or a paragraph
    } else if (FENCE.test(line)) {
      const lang = line.slice(3).trim();
      const body: string[] = [];
      i++;
      while (i < lines.length && !FENCE.test(lines[i]!)) body.push(lines[i++]!);
      i++; // the closing fence, when there is one
      blocks.push({ type: "code", lang, text: body.join("\n") });
      continue;
    } else if (RULE.test(line)) {
      blocks.push({ type: "rule" });
      i++;
      continue;
    } else {
      const heading = HEADING.exec(line);
      if (heading) {
        blocks.push({ type: "heading", level: heading[1]!.length as 1 | 2 | 3, children: parseInline(heading[2]!) });
        i++;
        continue;
      }
      if (QUOTE.test(line)) {
        const body: string[] = [];
        while (i < lines.length && QUOTE.test(lines[i]!)) body.push(lines[i++]!.replace(/^\s*>[ \t]/, ""));
        blocks.push({ type: "blockquote", children: parseInline(body.join("\n")) });
        continue;
      }
      const marker = UNORDERED.test(line) ? UNORDERED : ORDERED.test(line) ? ORDERED : null;
      if (marker) {
        const items: InlineNode[][] = [];
        while (i < lines.length && marker.test(lines[i]!)) items.push(parseInline(lines[i++]!.replace(marker, "")));
        blocks.push({ type: "list", ordered: marker === ORDERED, items });
        continue;
      }
    }
    if (line.includes("|") && isDivider(lines[i + 1])) {
      const headers = cells(line);
      const rows: InlineNode[][][] = [];
      i += 2;
      while (i < lines.length && lines[i]!.includes("|") && !isBlank(lines[i]!)) rows.push(cells(lines[i++]!));
      blocks.push({ type: "table", headers, rows });
      continue;
    }
    if (isBlank(line)) {
      i++;
      continue;
    }
    const para: string[] = [line];
    i++;
    while (i < lines.length) {
      const l = lines[i]!;
      if (endsParagraph(l)) break;
      para.push(l);
      i++;
    }
    const text = para.join("\n").trim();
    if (text) blocks.push({ type: "paragraph", children: parseInline(text) });
  }
  return blocks;
}
