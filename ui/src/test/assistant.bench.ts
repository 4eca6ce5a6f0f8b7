// The assistant's pure modules against their bars, each beside a reference tool timed in the same
// run: the classifier beside bash's own syntax check (bash -n), lineDiff beside GNU diff on the same
// two files, parseMarkdown beside @lezer/markdown's parser in the same engine. Figures are printed,
// not held (bench/assistant.sh; the normal suite does not pick up *.bench.ts).
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import { join } from "node:path";
import { parser as lezerMarkdown } from "@lezer/markdown";
import { afterAll, describe, expect, it } from "vitest";
import { longCommand, markdownReply, numberedLines, quotedCommand } from "../../../bench/assistant_inputs.mjs";
import { classifyCommand } from "@/features/assistant/gate";
import { lineDiff } from "@/features/assistant/diff";
import { parseMarkdown } from "@/features/assistant/markdown";

const ROUNDS = Number(process.env.KAVRIN_BENCH_ROUNDS ?? 60);
const figures: string[] = [];
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

/** Median and fastest round, after warm-up rounds that let the engine compile the code paths. */
function time(fn: () => unknown): { median: number; best: number } {
  for (let r = 0; r < Math.min(ROUNDS, 20); r++) fn();
  const xs: number[] = [];
  for (let r = 0; r < ROUNDS; r++) {
    const t0 = performance.now();
    fn();
    xs.push(performance.now() - t0);
  }
  return { median: median(xs), best: Math.min(...xs) };
}

function row(what: string, ours: { median: number; best: number }, bar: number, refName: string, ref: { median: number }) {
  figures.push(
    `${what}: median ${ours.median.toFixed(3)} ms, fastest ${ours.best.toFixed(3)} ms (bar ${bar} ms: ${ours.median < bar ? "met" : "MISSED"} at the median); ` +
      `${refName} ${ref.median.toFixed(3)} ms; ratio ${(ours.median / ref.median).toFixed(3)}`,
  );
}

const tmp = mkdtempSync(join(os.tmpdir(), "kavrin-assistant-bench-"));
afterAll(() => {
  rmSync(tmp, { recursive: true, force: true });
  console.log(`\nassistant figures, Node ${process.version} (median of ${ROUNDS}; load average ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}):\n  ${figures.join("\n  ")}\n`);
});

describe("the assistant's pure modules", () => {
  it("classifies a 4 KiB command", () => {
    for (const [name, cmd, cls] of [["pipeline list", longCommand(), "read-only"], ["quotes and substitutions", quotedCommand(), "confirm"]] as const) {
      expect(cmd.length).toBeGreaterThan(4000);
      expect(classifyCommand(cmd)).toBe(cls);
      const ref = time(() => spawnSync("bash", ["-n", "-c", cmd]));
      row(`classifyCommand, 4 KiB ${name}`, time(() => classifyCommand(cmd)), 1, "bash -n (with its start)", ref);
    }
  });

  it("diffs two 20,000-line files differing in one line, and two 800-line texts differing everywhere", () => {
    const before = numberedLines(20_000, "a");
    const after = before.replace("a line 10000 ", "a line ten thousand ");
    expect(lineDiff(before, after).filter((r) => r.type === "add")).toHaveLength(1);
    const [fa, fb] = [join(tmp, "a"), join(tmp, "b")];
    writeFileSync(fa, before);
    writeFileSync(fb, after);
    row("lineDiff, 20,000 lines, one changed", time(() => lineDiff(before, after)), 50, "diff -u", time(() => spawnSync("diff", ["-u", fa, fb])));

    const old = numberedLines(800, "old");
    const nu = numberedLines(800, "new");
    writeFileSync(fa, old);
    writeFileSync(fb, nu);
    expect(lineDiff(old, nu).filter((r) => r.type === "del")).toHaveLength(800);
    row("lineDiff, 800 lines, all changed", time(() => lineDiff(old, nu)), 200, "diff -u", time(() => spawnSync("diff", ["-u", fa, fb])));
  });

  it("parses a 200 KB reply", () => {
    const reply = markdownReply(200_000);
    expect(parseMarkdown(reply).length).toBeGreaterThan(1000);
    row(`parseMarkdown, ${(reply.length / 1000).toFixed(0)} KB reply (Node; the WebKit figure: bench/window_assistant.sh)`, time(() => parseMarkdown(reply)), 30, "@lezer/markdown", time(() => lezerMarkdown.parse(reply)));
  });
});
