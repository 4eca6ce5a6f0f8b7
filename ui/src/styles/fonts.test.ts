// The interface carries the terminal fonts and nothing else: twenty faces, each a WOFF2 file with a
// WOFF fallback. The interface font is the system's, so no face may claim one of its names (a face
// declared for them would hide a missing system font).
import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

const here = path.dirname(new URL(import.meta.url).pathname);
const css = (name: string) => fs.readFileSync(path.join(here, name), "utf8");
const unquote = (s: string) => s.trim().replace(/^["']|["']$/g, "");

const faces = [...css("fonts.css").matchAll(/@font-face\s*\{([^}]*)\}/g)].map(([, body]) => ({
  family: unquote(/font-family:\s*([^;]+);/.exec(body)?.[1] ?? ""),
  weight: /font-weight:\s*([^;]+);/.exec(body)?.[1].trim(),
  files: [...body.matchAll(/url\(([^)]+)\)\s*format\('([^']+)'\)/g)].map(([, url, format]) => ({ url, format })),
}));

describe("the embedded fonts", () => {
  it("are the five terminal families in 400 and 700, Latin and Cyrillic, as WOFF2 and WOFF: forty files", () => {
    const families = ["JetBrains Mono", "Fira Code", "Source Code Pro", "Ubuntu Mono", "Cascadia Code"];
    expect(new Set(faces.map((f) => f.family))).toEqual(new Set(families));
    for (const family of families) {
      const own = faces.filter((f) => f.family === family);
      expect(own.map((f) => f.weight).sort(), family).toEqual(["400", "400", "700", "700"]);
      const subsets = own.map((f) => /-(latin|cyrillic)-\d+-normal\.woff2$/.exec(f.files[0]?.url ?? "")?.[1]).sort();
      expect(subsets, family).toEqual(["cyrillic", "cyrillic", "latin", "latin"]);
    }
    const files = faces.flatMap((f) => f.files);
    expect(faces.every((f) => f.files.map((x) => x.format).join() === "woff2,woff")).toBe(true);
    expect(new Set(files.map((f) => f.url)).size).toBe(40);
    for (const { url } of files) expect(fs.existsSync(path.resolve(here, url)), url).toBe(true);
  });

  it("declare no face for the interface font, which is the system's", () => {
    const stack = /--font-ui:\s*([^;]+);/.exec(css("app.css"))?.[1] ?? "";
    const names = stack.split(",").map(unquote);
    expect(names.slice(0, 2)).toEqual(["Inter var", "Inter"]);
    expect(faces.filter((f) => names.includes(f.family))).toEqual([]);
  });
});
