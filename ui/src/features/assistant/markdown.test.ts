import { parseInline, parseMarkdown, type InlineNode } from "./markdown";

const t = (text: string): InlineNode => ({ type: "text", text });
const para = (text: string) => ({ type: "paragraph", children: [t(text)] });

describe("parseMarkdown blocks", () => {
  it("reads a reply with every block kind", () => {
    const reply = [
      "## Disk",
      "Usage is **high**.",
      "",
      "```bash",
      "df -h",
      "",
      "du -sh /var",
      "```",
      "- one",
      "* two",
      "1. first",
      "2) second",
      "> quoted",
      "> again",
      "* * *",
      "| Unit | State |",
      "|------|:-----:|",
      "| nginx | `active` |",
      "| redis | failed",
      "",
      "after",
    ].join("\r\n");
    expect(parseMarkdown(reply)).toEqual([
      { type: "heading", level: 2, children: [t("Disk")] },
      { type: "paragraph", children: [t("Usage is "), { type: "strong", children: [t("high")] }, t(".")] },
      { type: "code", lang: "bash", text: "df -h\n\ndu -sh /var" },
      { type: "list", ordered: false, items: [[t("one")], [t("two")]] },
      { type: "list", ordered: true, items: [[t("first")], [t("second")]] },
      { type: "blockquote", children: [t("quoted\nagain")] },
      { type: "rule" },
      {
        type: "table",
        headers: [[t("Unit")], [t("State")]],
        rows: [
          [[t("nginx")], [{ type: "code", text: "active" }]],
          [[t("redis")], [t("failed")]],
        ],
      },
      para("after"),
    ]);
  });

  it.each([
    ["----", [para("----")]],
    ["- - -", [{ type: "rule" }]],
    [" _ _ _ ", [{ type: "rule" }]],
    ["#### Title", [para("#### Title")]],
    ["#Title", [para("#Title")]],
    ["### Title", [{ type: "heading", level: 3, children: [t("Title")] }]],
    ["a | b\n|---|---", [para("a | b\n|---|---")]],
    ["a | b\n--- | ---", [para("a | b\n--- | ---")]],
    ["a | b\n|--|--|", [para("a | b\n|--|--|")]],
    ["```\nunclosed\n\n# still code", [{ type: "code", lang: "", text: "unclosed\n\n# still code" }]],
    [">no blank", [para(">no blank")]],
  ])("%j", (source, blocks) => {
    expect(parseMarkdown(source)).toEqual(blocks);
  });

  it("ends a paragraph at a fence, heading, list item or quote, but not at a rule or table line", () => {
    expect(parseMarkdown("text\n---\nmore | x\n- item").map((b) => b.type)).toEqual(["paragraph", "list"]);
    expect(parseMarkdown("text\n# h").map((b) => b.type)).toEqual(["paragraph", "heading"]);
    expect(parseMarkdown("text\n> q").map((b) => b.type)).toEqual(["paragraph", "blockquote"]);
    expect(parseMarkdown("text\n```\nx\n```").map((b) => b.type)).toEqual(["paragraph", "code"]);
    expect(parseMarkdown("  \n\n")).toEqual([]);
  });

  it("ends a table at a blank line or a line without a bar", () => {
    const blocks = parseMarkdown("|a|b|\n|---|---|\n|1|2|\nplain\n|3|4|");
    expect(blocks[0]).toEqual({ type: "table", headers: [[t("a")], [t("b")]], rows: [[[t("1")], [t("2")]]] });
    expect(blocks[1]).toEqual(para("plain\n|3|4|"));
  });
});

describe("parseInline", () => {
  it.each([
    ["2*3*4", [t("2"), { type: "em", children: [t("3")] }, t("4")]],
    ["my_var_name", [t("my"), { type: "em", children: [t("var")] }, t("name")]],
    ["`**not bold**`", [{ type: "code", text: "**not bold**" }]],
    ["**bold `code`**", [{ type: "strong", children: [t("bold "), { type: "code", text: "code" }] }]],
    ["__b__ ~~gone~~", [{ type: "strong", children: [t("b")] }, t(" "), { type: "del", children: [t("gone")] }]],
    ["[docs](https://example.com/a?b=1)", [{ type: "link", href: "https://example.com/a?b=1", children: [t("docs")] }]],
    ["[**x**](http://h)", [{ type: "link", href: "http://h", children: [{ type: "strong", children: [t("x")] }] }]],
    ["[x](javascript:alert(1))", [t("[x](javascript:alert(1))")]],
    ["[x](file:///etc/passwd)", [t("[x](file:///etc/passwd)")]],
    ["[x](https://a b)", [t("[x](https://a b)")]],
    ["<script>alert(1)</script>", [t("<script>alert(1)</script>")]],
    ["a ** b", [t("a ** b")]],
    ["", [t("")]],
  ])("%j", (text, nodes) => {
    expect(parseInline(text)).toEqual(nodes);
  });

  it("takes the leftmost match, and the earlier form at one position", () => {
    // Strong (form 2) beats em (form 4) at the same place; code starting later loses to both.
    expect(parseInline("**a** `b`")[0]).toEqual({ type: "strong", children: [t("a")] });
    expect(parseInline("x *a `b* c`")).toEqual([t("x "), { type: "em", children: [t("a `b")] }, t(" c`")]);
  });
});
