// The assistant's parser, classifier and line diff in the window's own engine (WebKitGTK's
// JavaScriptCore), beside the same code in Node's V8 in the same run: parseMarkdown of a 200 KB
// reply (the bar: 30 ms), classifyCommand of 4 KiB commands (1 ms), lineDiff of 20,000 lines with
// one changed (50 ms) and of 800 lines all changed (200 ms). The modules' sources are compiled as
// they are and run in the page; they import nothing, so the page needs no bundle of them.
// Prints the medians, the ratios and the load. Run through bench/window_assistant.sh (not in the suite).
import { readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, describe, it } from "node:test";
import ts from "typescript";
import { openWindow, type Window } from "../lib/ui.js";

const ROUNDS = Number(process.env.KAVRIN_BENCH_ROUNDS ?? 30);
const root = fileURLToPath(new URL("../../../", import.meta.url));

/** A module's source as a block that returns its exports. */
function moduleBlock(file: string, names: string[]): string {
  const source = readFileSync(join(root, file), "utf8");
  const js = file.endsWith(".ts") ? ts.transpileModule(source, { compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext } }).outputText : source;
  if (/^import /m.test(js)) throw new Error(`${file} imports other modules; the bench runs it alone`);
  return `(() => { ${js.replace(/^export /gm, "")}\n return { ${names.join(", ")} }; })()`;
}

// Runs in the page and in Node alike: the figures of each case, median and fastest of the rounds.
const program = `
  const inputs = ${moduleBlock("bench/assistant_inputs.mjs", ["markdownReply", "longCommand", "quotedCommand", "numberedLines"])};
  const md = ${moduleBlock("ui/src/features/assistant/markdown.ts", ["parseMarkdown"])};
  const gate = ${moduleBlock("ui/src/features/assistant/gate.ts", ["classifyCommand"])};
  const diff = ${moduleBlock("ui/src/features/assistant/diff.ts", ["lineDiff"])};
  const rounds = ROUNDS;
  // The page's clock counts whole milliseconds: each round runs the case as often as fits in about
  // 20 ms (at least once) and takes the mean.
  const time = (fn) => {
    for (let r = 0; r < 10; r++) fn();
    let per = 0;
    for (const t0 = performance.now(); performance.now() - t0 < 20; per++) fn();
    per = Math.max(1, per);
    const xs = [];
    for (let r = 0; r < rounds; r++) {
      const t0 = performance.now();
      for (let k = 0; k < per; k++) fn();
      xs.push((performance.now() - t0) / per);
    }
    xs.sort((a, b) => a - b);
    return { median: xs[Math.floor(xs.length / 2)], best: xs[0] };
  };
  const reply = inputs.markdownReply(200000);
  const long = inputs.longCommand(), quoted = inputs.quotedCommand();
  const big = inputs.numberedLines(20000, "a"), bigEdited = big.replace("a line 10000 ", "a line ten thousand ");
  const oldText = inputs.numberedLines(800, "old"), newText = inputs.numberedLines(800, "new");
  if (md.parseMarkdown(reply).length < 1000 || gate.classifyCommand(long) !== "read-only" || diff.lineDiff(oldText, newText).length < 1600) throw new Error("the inputs changed");
  return {
    "parseMarkdown, 200 KB reply": [time(() => md.parseMarkdown(reply)), 30],
    "classifyCommand, 4 KiB pipeline list": [time(() => gate.classifyCommand(long)), 1],
    "classifyCommand, 4 KiB quotes and substitutions": [time(() => gate.classifyCommand(quoted)), 1],
    "lineDiff, 20,000 lines, one changed": [time(() => diff.lineDiff(big, bigEdited)), 50],
    "lineDiff, 800 lines, all changed": [time(() => diff.lineDiff(oldText, newText)), 200],
  };
`;

type Figures = Record<string, [{ median: number; best: number }, number]>;

describe("the assistant's pure modules in WebKitGTK", () => {
  let w: Window | undefined;
  after(async () => {
    await w?.close();
  });

  it("WebKit versus Node on the same code", async () => {
    const body = program.replace("ROUNDS", String(ROUNDS));
    const node = new Function(body)() as Figures;
    w = await openWindow();
    const page = await w.s.execute<Figures>(body);
    const lines = Object.entries(page).map(([what, [t, bar]]) => {
      const ref = node[what]![0];
      const verdict = t.median < bar ? "met" : "MISSED";
      return `${what}: WebKit median ${t.median.toFixed(3)} ms, fastest ${t.best.toFixed(3)} ms (bar ${bar} ms: ${verdict}); Node ${ref.median.toFixed(3)} ms; ratio ${(t.median / ref.median).toFixed(2)}`;
    });
    console.log(`\nassistant in the window (median of ${ROUNDS}; load average ${loadavg().map((l) => l.toFixed(1)).join(" ")}):\n  ${lines.join("\n  ")}\n`);
  });
});
