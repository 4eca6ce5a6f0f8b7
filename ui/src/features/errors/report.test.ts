import { afterEach, describe, expect, it, vi } from "vitest";
import { useAuthStore } from "@/features/account/persisted";
import { flushReportsForTests, reportUnexpectedError, setReportingForTests, type ErrorReportBody } from "./report";

vi.mock("sonner", () => import("@/test/toastMock"));

function recorder(hold?: Promise<void>) {
  const sent: { body: ErrorReportBody; bearer: string | null }[] = [];
  let first = true;
  const sender = async (body: ErrorReportBody, bearer: string | null) => {
    sent.push({ body, bearer });
    if (first && hold) {
      first = false;
      await hold;
    }
  };
  return { sent, sender };
}

afterEach(() => setReportingForTests({}));

describe("error reports", () => {
  it("sends a repeat from one source once a minute, and from two sources twice", async () => {
    let now = 1_000;
    const r = recorder();
    setReportingForTests({ sender: r.sender, now: () => now });
    for (let i = 0; i < 3; i++) reportUnexpectedError(new Error("boom"), "window.onerror");
    reportUnexpectedError(new Error("boom"), "unhandledrejection");
    now += 59_999;
    reportUnexpectedError(new Error("boom"), "window.onerror");
    now += 1;
    reportUnexpectedError(new Error("boom"), "window.onerror");
    await flushReportsForTests();
    expect(r.sent.map((s) => s.body.context.source)).toEqual(["window.onerror", "unhandledrejection", "window.onerror"]);
    expect(r.sent[0].body).toMatchObject({ message: "boom", app_version: "dev", platform: expect.any(String) });
    expect(r.sent[0].body.stack).toContain("boom");
  });

  it.each(["Failed to fetch", "FAILED TO FETCH (network)", "The operation was cancelled", "AbortError", "The vault is locked.", "ResizeObserver loop", "   "])(
    "does not send the expected failure %j",
    async (message) => {
      const r = recorder();
      setReportingForTests({ sender: r.sender });
      reportUnexpectedError(new Error(message), "x");
      reportUnexpectedError({ kind: "cancelled", message, data: null }, "y");
      await flushReportsForTests();
      expect(r.sent).toEqual([]);
    },
  );

  it("keeps the 20 newest while the first upload waits, and cuts long texts", async () => {
    let release!: () => void;
    const r = recorder(new Promise<void>((res) => (release = res)));
    setReportingForTests({ sender: r.sender });
    for (let i = 0; i < 25; i++) reportUnexpectedError(`failure ${i}`, "x");
    await new Promise((res) => setTimeout(res, 0));
    release();
    await flushReportsForTests();
    expect(r.sent.map((s) => s.body.message)).toEqual(["failure 0", ...Array.from({ length: 20 }, (_, i) => `failure ${i + 5}`)]);
    expect(r.sent[1].body.stack).toBe("");

    const long = new Error("m".repeat(5000));
    long.stack = "s".repeat(20000);
    r.sent.length = 0;
    reportUnexpectedError(long, "x");
    await flushReportsForTests();
    expect([r.sent[0].body.message.length, r.sent[0].body.stack.length]).toEqual([4000, 16000]);
  });

  it("sends signed out without a bearer, signed in with one, and swallows failed posts", async () => {
    const r = recorder();
    const failing = vi.fn(async () => {
      throw new Error("offline");
    });
    setReportingForTests({ sender: failing });
    reportUnexpectedError("first", "x");
    await flushReportsForTests();
    expect(failing).toHaveBeenCalledTimes(1);
    setReportingForTests({ sender: r.sender });
    reportUnexpectedError("signed out", "x");
    await flushReportsForTests();
    useAuthStore.setState({ tokens: { access: "tok", refresh: "r" } });
    reportUnexpectedError("signed in", "x");
    await flushReportsForTests();
    useAuthStore.setState({ tokens: null });
    expect(r.sent.map((s) => s.bearer)).toEqual([null, "tok"]);
  });
});
