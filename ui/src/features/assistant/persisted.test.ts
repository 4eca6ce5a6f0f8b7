import { describe, expect, it } from "vitest";
import { migrateAiChats } from "./persisted";

describe("migrations of the stored AI chats", () => {
  it("AI chats of version 0 mark every live chat with content dirty", () => {
    const out = migrateAiChats(
      {
        chats: {
          a: { title: "x", lines: [{ role: "user", text: "hi" }], messages: [] },
          b: { title: "", lines: [], messages: [] },
          c: { title: "gone", lines: [{}], deletedAt: 5 },
          d: { payloadCiphertext: "sealed" },
          e: "broken",
        },
        order: ["a", "zz", "b"],
      },
      0,
    );
    expect(out.dirty.sort()).toEqual(["a", "d"]);
    expect(out.order).toEqual(["a", "b"]);
    expect(out.chats.b.title).toBe("New chat");
    expect(out.chats.e).toBeUndefined();
  });
});
