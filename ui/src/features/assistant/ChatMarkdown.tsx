// The assistant's replies as chat markdown. Every character of a reply ends up as text in a fixed
// element; links open only in the system browser and never navigate the window.

import { Fragment, useMemo, type ReactNode } from "react";
import { openExternalUrl } from "@/lib/links";
import { cn } from "@/lib/cn";
import { parseMarkdown, type InlineNode, type MarkdownBlock } from "./markdown";
import "./chatContent.css";

const INLINE_CLASS = { strong: "k-md-strong", em: undefined, del: "k-md-del" } as const;

function Inline({ nodes }: { nodes: InlineNode[] }): ReactNode {
  return nodes.map((n, k) => {
    switch (n.type) {
      case "text":
        return <Fragment key={k}>{n.text}</Fragment>;
      case "code":
        return (
          <code key={k} className="k-md-code">
            {n.text}
          </code>
        );
      case "strong":
      case "em":
      case "del": {
        const Tag = n.type;
        return (
          <Tag key={k} className={INLINE_CLASS[n.type]}>
            <Inline nodes={n.children} />
          </Tag>
        );
      }
      case "link":
        return (
          <a
            key={k}
            className="k-md-link"
            href={n.href}
            rel="noreferrer noopener"
            onClick={(e) => {
              e.preventDefault();
              void openExternalUrl(n.href);
            }}
            // A middle click would ask the view for a new window: the link opens only in the browser.
            onAuxClick={(e) => e.preventDefault()}
          >
            <Inline nodes={n.children} />
          </a>
        );
    }
  });
}

function Block({ block }: { block: MarkdownBlock }): ReactNode {
  switch (block.type) {
    case "paragraph":
      return (
        <p className="k-md-p">
          <Inline nodes={block.children} />
        </p>
      );
    case "heading": {
      const Tag = (["h1", "h2", "h3"] as const)[block.level - 1]!;
      return (
        <Tag className="k-md-heading">
          <Inline nodes={block.children} />
        </Tag>
      );
    }
    case "blockquote":
      return (
        <blockquote className="k-md-quote">
          <Inline nodes={block.children} />
        </blockquote>
      );
    case "code":
      return <pre className="k-md-pre k-mono">{block.text}</pre>;
    case "list": {
      const Tag = block.ordered ? "ol" : "ul";
      return (
        <Tag className={cn("k-md-list", block.ordered ? "k-md-ol" : "k-md-ul")}>
          {block.items.map((item, k) => (
            <li key={k}>
              <Inline nodes={item} />
            </li>
          ))}
        </Tag>
      );
    }
    case "rule":
      return <hr className="k-md-rule" />;
    case "table":
      return (
        <div className="k-md-table-wrap">
          <table className="k-md-table">
            <thead>
              <tr>
                {block.headers.map((cell, k) => (
                  <th key={k}>
                    <Inline nodes={cell} />
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {block.rows.map((row, r) => (
                <tr key={r}>
                  {row.map((cell, k) => (
                    <td key={k}>
                      <Inline nodes={cell} />
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
  }
}

export function ChatMarkdown({ text, className }: { text: string; className?: string }) {
  const blocks = useMemo(() => parseMarkdown(text), [text]);
  return (
    <div className={cn("k-md", className)}>
      {blocks.map((b, k) => (
        <Block key={k} block={b} />
      ))}
    </div>
  );
}
