// The derivation through a worker, and its fall-back to the page's thread.
import { afterEach, describe, expect, it, vi } from "vitest";
import { argon2id } from "@noble/hashes/argon2.js";
import type { DeriveRequest } from "./argon2";
import type { JobAnswer } from "./offThread";
import { importWithWorker, workerStandIn as standIn } from "@/test/workerStandIn";

const cost = { m: 64, t: 2, p: 1, dkLen: 32 };
const text = (s: string) => new TextEncoder().encode(s);
const salt = text("sixteen byte slt");

const workerStandIn = (broken: boolean) => standIn<DeriveRequest, JobAnswer<Uint8Array>>(() => import("./argon2.worker"), broken);

const freshModule = (worker: unknown) => importWithWorker(worker, () => import("./argon2"));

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
