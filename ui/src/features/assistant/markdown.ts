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

// Inline forms in their order of precedence at one position.
const INLINE_FORMS: { re: RegExp; make: (m: RegExpExecArray) => InlineNode }[] = [
  { re: /`([^`]+)`/g, make: (m) => ({ type: "code", text: m[1]! }) },
  { re: /\*\*([\s\S]+?)\*\*/g, make: (m) => ({ type: "strong", children: parseInline(m[1]!) }) },
  { re: /__([\s\S]+?)__/g, make: (m) => ({ type: "strong", children: parseInline(m[1]!) }) },
  { re: /(?<!\*)\*(?!\*)([\s\S]+?)(?<!\*)\*(?!\*)/g, make: (m) => ({ type: "em", children: parseInline(m[1]!) }) },
  { re: /(?<!_)_(?!_)([\s\S]+?)(?<!_)_(?!_)/g, make: (m) => ({ type: "em", children: parseInline(m[1]!) }) },
  { re: /~~([\s\S]+?)~~/g, make: (m) => ({ type: "del", children: parseInline(m[1]!) }) },
  { re: /\[([^\]]*)\]\((https?:[^)\s]+)\)/g, make: (m) => ({ type: "link", href: m[2]!, children: parseInline(m[1]!) }) },
];

export function parseInline(text: string): InlineNode[] {
  const out: InlineNode[] = [];
  // Each form's next match from the scan position; a form that found none is never searched again,
  // so a long reply costs one pass per form rather than one per node.
  const next: (RegExpExecArray | null | undefined)[] = INLINE_FORMS.map(() => undefined);
  let pos = 0;
  for (;;) {
    let best = -1;
    for (let f = 0; f < INLINE_FORMS.length; f++) {
      let m = next[f];
      if (m === null) continue;
      if (m === undefined || m.index < pos) {
        const re = INLINE_FORMS[f]!.re;
        re.lastIndex = pos;
        m = re.exec(text);
        next[f] = m;
        if (!m) continue;
      }
      if (best < 0 || m.index < next[best]!.index) best = f;
    }
    if (best < 0) break;
    const m = next[best]!;
    if (m.index > pos) out.push({ type: "text", text: text.slice(pos, m.index) });
    out.push(INLINE_FORMS[best]!.make(m));
    pos = m.index + m[0].length;
  }
  if (pos < text.length) out.push({ type: "text", text: text.slice(pos) });
  return out.length ? out : [{ type: "text", text: "" }];
}

const FENCE = /^```/;
const RULE = /^\s*([-*_])\s*\1\s*\1\s*$/;
const HEADING = /^(#{1,3})\s+(\S.*)$/;
const QUOTE = /^\s*>[ \t]/;
const UNORDERED = /^\s*[-*+]\s+/;
const ORDERED = /^\s*\d+[.)]\s+/;
const DIVIDER = /^[\s:|-]*\|\s*$/;

const isBlank = (line: string) => line.trim() === "";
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
    if (FENCE.test(line)) {
      const lang = line.slice(3).trim();
      const body: string[] = [];
      i++;
      while (i < lines.length && !FENCE.test(lines[i]!)) body.push(lines[i++]!);
      i++; // the closing fence, when there is one
      blocks.push({ type: "code", lang, text: body.join("\n") });
      continue;
    }
    if (RULE.test(line)) {
      blocks.push({ type: "rule" });
      i++;
      continue;
    }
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
      if (isBlank(l) || FENCE.test(l) || HEADING.test(l) || UNORDERED.test(l) || ORDERED.test(l) || QUOTE.test(l)) break;
      para.push(l);
      i++;
    }
    const text = para.join("\n").trim();
    if (text) blocks.push({ type: "paragraph", children: parseInline(text) });
  }
  return blocks;
}
