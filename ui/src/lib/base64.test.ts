import { describe, expect, it } from "vitest";
import { fromBase64, toBase64 } from "./base64";

describe("base64", () => {
  it("round-trips every byte value and each padding length", () => {
    const all = new Uint8Array(256).map((_, i) => i);
    for (const n of [0, 1, 2, 3, 256]) expect(fromBase64(toBase64(all.subarray(0, n)))).toEqual(all.subarray(0, n));
  });

  it.each(["QQ", "QQ=", "Q===", "====", "QQ==QQ==", "QQ=A", "QU JD", "QUJD\n", "QUJ-", "QUJ_"])("refuses %j", (text) => {
    expect(() => fromBase64(text)).toThrow("not Base64 text");
  });
});
