// The interface's layering, checked on its import graph:
//  - lib/ and types/ import only each other; stores/ imports only lib/, types/ and stores/;
//    components/ (the shared widget kit) imports no feature and no app shell.
//  - features/ import nothing from app/ (the shell composes features, not the other way round).
//  - services (.ts files) import no views (.tsx files).
//  - between features, no cycle: counting every import except a view's import of another
//    feature's service, the features form a one-way graph.
//  - between files, no circle at all: of two modules one is the lower part (it owns the state and
//    exposes it; the upper one subscribes or hands it a callback), whatever their folders.
// Type-only imports count like any other; a dynamic import() is a chunk load, not a
// dependency of the module's own code, so it is left out.
import fs from "node:fs";
import path from "node:path";

const root = path.resolve(__dirname, "..");

interface Edge {
  from: string;
  to: string;
  line: number;
}

function sourceFiles(dir: string, out: string[] = []): string[] {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) sourceFiles(full, out);
    else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) && !full.includes(`${path.sep}test${path.sep}`)) {
      out.push(full);
    }
  }
  return out;
}

function resolveSpecifier(from: string, spec: string): string | null {
  let base: string;
  if (spec.startsWith("@/")) base = path.join(root, spec.slice(2));
  else if (spec.startsWith(".")) base = path.resolve(path.dirname(from), spec);
  else return null;
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, path.join(base, "index.ts"), path.join(base, "index.tsx")]) {
    if (fs.existsSync(candidate) && fs.statSync(candidate).isFile()) return candidate;
  }
  throw new Error(`${path.relative(root, from)}: cannot resolve "${spec}"`);
}

/** Static imports and re-exports; comments are blanked first so an example in one is not read. */
export function importsOf(file: string, text: string): Edge[] {
  const code = text.replace(/\/\*[\s\S]*?\*\//g, (m) => m.replace(/[^\n]/g, " ")).replace(/\/\/[^\n]*/g, "");
  const edges: Edge[] = [];
  const pattern = /(?:^|[\n;])\s*(?:import|export)\s+(?:[^'";]*?\sfrom\s*)?["']([^"']+)["']/g;
  for (const match of code.matchAll(pattern)) {
    const to = resolveSpecifier(file, match[1]!);
    if (!to) continue;
    const line = code.slice(0, (match.index ?? 0) + match[0].length).split("\n").length;
    edges.push({ from: path.relative(root, file), to: path.relative(root, to), line });
  }
  return edges;
}

const layer = (file: string): string => file.split(path.sep)[0]!.replace(/\.tsx?$/, "");
const featureOf = (file: string): string | null => {
  const parts = file.split(path.sep);
  return parts[0] === "features" ? parts[1]! : null;
};
const isView = (file: string): boolean => file.endsWith(".tsx");
const show = (e: Edge): string => `${e.from}:${e.line} imports ${e.to}`;

const allowedLayers: Record<string, string[]> = {
  lib: ["lib", "types"],
  types: ["lib", "types"],
  stores: ["stores", "lib", "types"],
  components: ["components", "stores", "lib", "types"],
  features: ["features", "components", "stores", "lib", "types"],
};

export function ruleViolations(edges: Edge[]): string[] {
  const problems: string[] = [];
  for (const e of edges) {
    const allowed = allowedLayers[layer(e.from)];
    if (allowed && !allowed.includes(layer(e.to))) problems.push(`${show(e)}: ${layer(e.from)}/ may import only ${allowed.join(", ")}`);
    if (featureOf(e.from) && !isView(e.from) && isView(e.to)) problems.push(`${show(e)}: a service imports a view`);
  }

  // Feature graph without the view → other feature's service edges, each edge remembering one import.
  const features = new Map<string, Map<string, Edge>>();
  for (const e of edges) {
    const a = featureOf(e.from);
    const b = featureOf(e.to);
    if (!a || !b || a === b) continue;
    if (isView(e.from) && !isView(e.to)) continue;
    link(features, a, b, e);
  }
  for (const cycle of cyclesOf(features)) problems.push(`features depend on each other in a cycle ${cycle.join(" → ")}: ${links(features, cycle)}`);

  // Files: no two import each other, directly or round a longer circle, or neither is the lower part.
  const files = new Map<string, Map<string, Edge>>();
  for (const e of edges) link(files, e.from, e.to, e);
  for (const cycle of cyclesOf(files)) problems.push(`files import each other in a circle ${cycle.join(" → ")}: ${links(files, cycle)}`);
  return problems;
}

type Graph = Map<string, Map<string, Edge>>;

function link(graph: Graph, a: string, b: string, e: Edge): void {
  if (!graph.has(a)) graph.set(a, new Map());
  if (!graph.get(a)!.has(b)) graph.get(a)!.set(b, e);
}

const links = (graph: Graph, cycle: string[]): string =>
  cycle
    .slice(0, -1)
    .map((f, i) => show(graph.get(f)!.get(cycle[i + 1]!)!))
    .join("; ");

/** Each circle a depth-first walk meets (first node repeated at the end), once per set of nodes. */
export function cyclesOf(graph: Graph): string[][] {
  const state = new Map<string, "open" | "done">();
  const stack: string[] = [];
  const seen = new Set<string>();
  const found: string[][] = [];
  const visit = (node: string): void => {
    state.set(node, "open");
    stack.push(node);
    for (const next of [...(graph.get(node)?.keys() ?? [])].sort()) {
      if (state.get(next) === "open") {
        const cycle = [...stack.slice(stack.indexOf(next)), next];
        const key = [...new Set(cycle)].sort().join(",");
        if (!seen.has(key)) {
          seen.add(key);
          found.push(cycle);
        }
      } else if (!state.has(next)) visit(next);
    }
    stack.pop();
    state.set(node, "done");
  };
  for (const node of [...graph.keys()].sort()) if (!state.has(node)) visit(node);
  return found;
}

describe("import rules", () => {
  it("the interface's imports follow the layering", () => {
    const edges = sourceFiles(root).flatMap((f) => importsOf(f, fs.readFileSync(f, "utf8")));
    expect(edges.length).toBeGreaterThan(100);
    expect(ruleViolations(edges)).toEqual([]);
  });

  it("names the offending import for each kind of break", () => {
    const e = (from: string, to: string): Edge => ({ from, to, line: 3 });
    expect(
      ruleViolations([
        e("stores/sessions.ts", "features/terminal/layout.ts"),
        e("lib/ipc.ts", "stores/settings.ts"),
        e("features/a/service.ts", "features/a/View.tsx"),
        e("features/a/x.ts", "app/boot.ts"),
        e("features/a/x.ts", "features/b/y.ts"),
        e("features/b/y.ts", "features/a/z.ts"),
      ]),
    ).toEqual([
      "stores/sessions.ts:3 imports features/terminal/layout.ts: stores/ may import only stores, lib, types",
      "lib/ipc.ts:3 imports stores/settings.ts: lib/ may import only lib, types",
      "features/a/service.ts:3 imports features/a/View.tsx: a service imports a view",
      "features/a/x.ts:3 imports app/boot.ts: features/ may import only features, components, stores, lib, types",
      "features depend on each other in a cycle a → b → a: features/a/x.ts:3 imports features/b/y.ts; features/b/y.ts:3 imports features/a/z.ts",
    ]);
    // A view reaching another feature's service does not make a cycle.
    expect(ruleViolations([e("features/a/Panel.tsx", "features/b/y.ts"), e("features/b/y.ts", "features/a/z.ts")])).toEqual([]);
  });

  it("names each circle of files once, wherever it runs", () => {
    const e = (from: string, to: string, line = 3): Edge => ({ from, to, line });
    const cases: { name: string; edges: Edge[]; circles: string[] }[] = [
      { name: "a diamond", edges: [e("x/a.ts", "x/b.ts"), e("x/a.ts", "x/c.ts"), e("x/b.ts", "x/d.ts"), e("x/c.ts", "x/d.ts")], circles: [] },
      { name: "a pair", edges: [e("x/a.ts", "x/b.ts"), e("x/b.ts", "x/a.ts", 7)], circles: ["x/a.ts → x/b.ts → x/a.ts: x/a.ts:3 imports x/b.ts; x/b.ts:7 imports x/a.ts"] },
      {
        name: "three files, entered from outside the circle",
        edges: [e("x/top.ts", "x/b.ts"), e("x/b.ts", "x/c.ts"), e("x/c.ts", "x/d.ts"), e("x/d.ts", "x/b.ts")],
        circles: ["x/b.ts → x/c.ts → x/d.ts → x/b.ts: x/b.ts:3 imports x/c.ts; x/c.ts:3 imports x/d.ts; x/d.ts:3 imports x/b.ts"],
      },
      { name: "a file importing itself", edges: [e("x/a.ts", "x/a.ts")], circles: ["x/a.ts → x/a.ts: x/a.ts:3 imports x/a.ts"] },
      {
        // The feature rule lets a view reach another feature's service; two files still may not meet in a circle.
        name: "a view and another feature's service",
        edges: [e("features/a/Panel.tsx", "features/b/y.ts"), e("features/b/y.ts", "features/a/Panel.tsx")],
        circles: ["features/a/Panel.tsx → features/b/y.ts → features/a/Panel.tsx: features/a/Panel.tsx:3 imports features/b/y.ts; features/b/y.ts:3 imports features/a/Panel.tsx"],
      },
    ];
    for (const c of cases) {
      const circles = ruleViolations(c.edges).filter((p) => p.startsWith("files import each other in a circle "));
      expect(circles.map((p) => p.slice("files import each other in a circle ".length)), c.name).toEqual(c.circles);
    }
  });

  it("reads multi-line, type-only and re-export imports, and skips comments and packages", () => {
    const file = path.join(root, "features/files/x.ts");
    const text = [
      'import {\n  a,\n  b,\n} from "@/lib/format";',
      'import type { T } from "@/types/ipc";',
      'export { c } from "./logic";',
      '// import { old } from "@/stores/sessions";',
      'import { create } from "zustand";',
      'const lazy = () => import("./FilePane");',
    ].join("\n");
    expect(importsOf(file, text).map((e) => e.to)).toEqual(["lib/format.ts", "types/ipc.ts", "features/files/logic.ts"]);
  });
});

describe("the one boundary to the core", () => {
  const files = sourceFiles(root);
  const rel = (f: string) => path.relative(root, f);

  it("only lib/ipc.ts hands commands to the bridge", () => {
    const callers = files
      .filter((f) => !["lib/ipc.ts", "lib/shell.ts"].includes(rel(f)))
      .filter((f) => /import\s*\{[^}]*\binvoke\b[^}]*\}\s*from\s*["'](?:\.\/shell|@\/lib\/shell)["']/.test(fs.readFileSync(f, "utf8")));
    expect(callers.map(rel)).toEqual([]);
  });

  it("views reach the core through their feature's service, taking only helpers from ipc", () => {
    const helpers = new Set(["errorMessage", "isCoreError", "hostKeyPrompt", "EVENT_NAMES"]);
    const problems: string[] = [];
    for (const f of files.filter(isView)) {
      const text = fs.readFileSync(f, "utf8");
      for (const m of text.matchAll(/import\s*(type\s+)?\{([^}]*)\}\s*from\s*["']@\/lib\/ipc["']/g)) {
        if (m[1]) continue;
        for (const name of m[2]!.split(",").map((n) => n.trim()).filter(Boolean)) {
          if (!name.startsWith("type ") && !helpers.has(name)) problems.push(`${rel(f)} imports ${name} from lib/ipc`);
        }
      }
      if (/import\s*\*\s*as\s+\w+\s+from\s*["']@\/lib\/ipc["']/.test(text)) problems.push(`${rel(f)} imports all of lib/ipc`);
    }
    expect(problems).toEqual([]);
  });
});
