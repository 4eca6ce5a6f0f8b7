import { describe, expect, it } from "vitest";
import { readAnswerInSlices, LARGE_ANSWER_CHARS } from "./client";
import { ApiRequestError } from "./errors";
import { keysToCamel } from "./keys";
import { parseCamelInSlices } from "./sliced";

/** The reference: what the one-go reader gives, or the error it throws. */
function whole(text: string): unknown {
  try {
    return { value: keysToCamel(JSON.parse(text)) };
  } catch (e) {
    return { error: (e as Error).name };
  }
}
async function sliced(text: string, yieldTo?: () => Promise<unknown>): Promise<unknown> {
  try {
    return { value: await parseCamelInSlices(text, { sliceMs: 0, yieldTo }) };
  } catch (e) {
    return { error: (e as Error).name };
  }
}

const record = (i: number) => ({
  id: `id-${i}`,
  created_at: "2026-01-01T00:00:00Z",
  label: i % 7 === 0 ? `quote \\" and \\\\ and ] } [ { , : in "text" ${i}` : `web-${i}`,
  notes: i % 5 === 0 ? "ends in a backslash \\" : "é ✓ \u2028",
  tags: ["a", ["b", { deep_key: [] }]],
  options: { keep_me: i, nested_key: { x_y: 1 } },
  deleted_at: null,
  port: -22.5e1,
  is_favorite: i % 2 === 0,
});

describe("reading a large answer in slices", () => {
  it("gives the one-go reader's value or error for every shape of text", async () => {
    const big = JSON.stringify({ servers: Array.from({ length: 3000 }, (_, i) => record(i)), known_hosts: [], server_time: "t" });
    const texts = [
      big,
      JSON.stringify(Array.from({ length: 2000 }, (_, i) => record(i))),
      // Whitespace wherever JSON allows it, and pretty-printing.
      JSON.stringify({ folders: [record(1), record(2)], applied: { deploy_targets: ["x"] } }, null, 2),
      ` \n\t{ "a_b" : [ 1 , [2, [3]] , {"c_d" : "}"} ] , "e_f" : { "g_h" : [ ] } , "tools" : [ { "a_b" : 1 } ] }\r\n`,
      '{"escaped\\"_key": [1], "u\\u005fkey": {"x_y": 2}, "dup_key": [1], "dup_key": [2, 3]}',
      "{}",
      "[]",
      "[ ]",
      '{"empty_list": [], "n": 0, "s": "", "t": true, "f": false, "z": null}',
      '"just a string"',
      "42",
      "null",
      // Broken texts: each must fail as JSON.parse fails.
      big.slice(0, big.length - 2),
      big.slice(0, 70_000),
      `${big} x`,
      "[1,]",
      "[1 2]",
      '{"a": 1,}',
      '{"a" 1}',
      '{"a": [1, 2}',
      '{"a": [1, 2]]',
      "{a: 1}",
      "[01]",
      '["unclosed]',
      "",
      "<html>Bad gateway</html>",
    ];
    for (const text of texts) expect(await sliced(text), text.slice(0, 80)).toEqual(whole(text));
  });

  it("gives the page its turn between batches of a large list, never inside one", async () => {
    const text = JSON.stringify({ servers: Array.from({ length: 3000 }, (_, i) => record(i)) });
    let turns = 0;
    const out = await parseCamelInSlices(text, { sliceMs: 0, yieldTo: async () => void turns++ });
    expect(out).toEqual(keysToCamel(JSON.parse(text)));
    // Batches of about 64 KiB of text, each followed by a turn.
    expect(turns).toBeGreaterThanOrEqual(Math.floor(text.length / (64 * 1024)));
    expect(turns).toBeLessThanOrEqual(Math.ceil(text.length / (64 * 1024)) + 1);
  });

  it("reads large answers in slices only when they succeed, with the same errors as before", async () => {
    const body = JSON.stringify({ servers: Array.from({ length: 1500 }, (_, i) => record(i)) });
    expect(body.length).toBeGreaterThan(LARGE_ANSWER_CHARS);
    expect(await readAnswerInSlices({ status: 200, body })).toEqual(keysToCamel(JSON.parse(body)));
    const notJson = `<pre>${"x".repeat(LARGE_ANSWER_CHARS)}</pre>`;
    await expect(readAnswerInSlices({ status: 200, body: notJson })).rejects.toBeInstanceOf(ApiRequestError);
    await expect(readAnswerInSlices({ status: 503, body: JSON.stringify({ error: { code: "down", message: "m".repeat(LARGE_ANSWER_CHARS) } }) })).rejects.toMatchObject({
      status: 503,
      code: "down",
    });
    expect(await readAnswerInSlices({ status: 204, body: "" })).toBeUndefined();
  });
});
