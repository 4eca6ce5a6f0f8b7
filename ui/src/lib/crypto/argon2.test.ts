// The derivation through a worker, and its fall-back to the page's thread. The test environment has no
// workers, so a stand-in runs the real worker module behind the same messages a browser would carry.
import { afterEach, describe, expect, it, vi } from "vitest";
import { argon2id } from "@noble/hashes/argon2.js";
import type { DeriveAnswer, DeriveRequest } from "./argon2";

const cost = { m: 64, t: 2, p: 1, dkLen: 32 };
const text = (s: string) => new TextEncoder().encode(s);
const salt = text("sixteen byte slt");

interface Scope {
  onmessage: ((e: { data: DeriveRequest }) => void) | null;
  postMessage(m: DeriveAnswer): void;
}

/** A Worker whose script is the real worker module; `broken` makes it fail to load instead. */
function workerStandIn(broken: boolean) {
  const started: string[] = [];
  const seen: DeriveRequest[] = [];
  class StandIn {
    onmessage: ((e: { data: DeriveAnswer }) => void) | null = null;
    onerror: ((e: { preventDefault(): void }) => void) | null = null;
    private scope: Promise<Scope>;
    constructor(url: URL | string) {
      started.push(String(url));
      const scope: Scope = { onmessage: null, postMessage: (m) => setTimeout(() => this.onmessage?.({ data: m })) };
      this.scope = broken
        ? Promise.reject(new Error("refused by the page's policy"))
        : (async () => {
            // The module takes its scope when it loads; the page's own is put back after.
            const page = globalThis.self;
            vi.stubGlobal("self", scope);
            vi.resetModules();
            try {
              await import("./argon2.worker");
            } finally {
              vi.stubGlobal("self", page);
            }
            return scope;
          })();
      this.scope.catch(() => setTimeout(() => this.onerror?.({ preventDefault() {} })));
    }
    postMessage(m: DeriveRequest) {
      seen.push(m);
      void this.scope.then((s) => s.onmessage?.({ data: m }), () => {});
    }
    terminate() {}
  }
  return { StandIn, started, seen };
}

async function freshModule(worker: unknown) {
  vi.resetModules();
  vi.stubGlobal("Worker", worker);
  return import("./argon2");
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("Argon2id off the page's thread", () => {
  it("answers each of several derivations at once with noble's bytes, and leaves the caller's password as it was", async () => {
    const w = workerStandIn(false);
    const { deriveArgon2id } = await freshModule(w.StandIn);
    const passwords = ["first secret", "second secret", "third secret"].map(text);
    const keys = await Promise.all(passwords.map((p) => deriveArgon2id(p, salt, cost)));
    keys.forEach((k, i) => expect(k).toEqual(argon2id(passwords[i]!, salt, cost)));
    expect(passwords[0]).toEqual(text("first secret"));
    // One worker for the derivations at once, and the copy it was sent is wiped once used.
    expect(w.started).toHaveLength(1);
    expect(w.seen.map((r) => [...r.password].every((b) => b === 0))).toEqual([true, true, true]);
    // Ended when it had answered them all: a later derivation starts another.
    expect(await deriveArgon2id(text("later"), salt, cost)).toEqual(argon2id(text("later"), salt, cost));
    expect(w.started).toHaveLength(2);
  });

  it("falls back to the page's thread when the worker cannot load, for the waiting derivations and the later ones", async () => {
    const w = workerStandIn(true);
    const { deriveArgon2id } = await freshModule(w.StandIn);
    const early = await deriveArgon2id(text("pw"), salt, cost);
    const later = await deriveArgon2id(text("pw2"), salt, cost);
    expect(early).toEqual(argon2id(text("pw"), salt, cost));
    expect(later).toEqual(argon2id(text("pw2"), salt, cost));
    expect(w.started).toHaveLength(1);
  });

  it("derives on the page's thread where there are no workers", async () => {
    const { deriveArgon2id } = await freshModule(undefined);
    expect(await deriveArgon2id(text("pw"), salt, cost)).toEqual(argon2id(text("pw"), salt, cost));
  });

  it("passes a failed derivation's error to its caller", async () => {
    const { deriveArgon2id } = await freshModule(workerStandIn(false).StandIn);
    await expect(deriveArgon2id(text("pw"), salt, { ...cost, m: 1 })).rejects.toThrow();
  });
});
