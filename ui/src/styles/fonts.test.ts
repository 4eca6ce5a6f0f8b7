// The interface font is the application's own copy, not whatever the system has: the style sheets
// declare its face from a file in the source tree, and the interface's font stack starts with it.
import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

const here = path.dirname(new URL(import.meta.url).pathname);
const css = (name: string) => fs.readFileSync(path.join(here, name), "utf8");

function faces(text: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const [, body] of text.matchAll(/@font-face\s*\{([^}]*)\}/g)) {
    const family = /font-family:\s*['"]?([^;'"]+)['"]?\s*;/.exec(body)?.[1];
    if (family && !out.has(family)) out.set(family, body);
  }
  return out;
}

describe("the interface font", () => {
  it("is the first family of the interface's stack, declared from a bundled variable WOFF2 file with its licence beside it", () => {
    const stack = /--font-ui:\s*([^;]+);/.exec(css("app.css"))?.[1] ?? "";
    const first = stack.split(",")[0].trim().replace(/^["']|["']$/g, "");
    const face = faces(css("fonts.css")).get(first);
    expect(face, `no @font-face for ${first}`).toBeDefined();
    expect(face).toMatch(/font-weight:\s*100 900;/);
    const url = /src:\s*url\(([^)]+)\)\s*format\('woff2'\)/.exec(face ?? "")?.[1] ?? "";
    expect(url).not.toMatch(/^(https?:|\/\/|data:)|node_modules/);
    const file = path.resolve(here, url);
    expect(fs.readFileSync(file).subarray(0, 4).toString("latin1")).toBe("wOF2");
    expect(fs.readFileSync(path.join(path.dirname(file), "LICENSE.txt"), "utf8")).toContain("SIL OPEN FONT LICENSE Version 1.1");
  });
});
