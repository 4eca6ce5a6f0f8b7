// X25519 public keys through a worker, and on the page's thread where none can run.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { PublicKeyRequest } from "./x25519";
import type { JobAnswer } from "./offThread";
import { importWithWorker, workerStandIn } from "@/test/workerStandIn";

const hex = (h: string) => Uint8Array.from(h.match(/../g)!.map((b) => parseInt(b, 16)));
// RFC 7748, section 6.1: Alice's key pair.
const ALICE = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const ALICE_PUBLIC = hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

const standIn = (broken: boolean) => workerStandIn<PublicKeyRequest, JobAnswer<Uint8Array>>(() => import("./x25519.worker"), broken);

const freshModule = (worker: unknown) => importWithWorker(worker, () => import("./x25519"));

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("X25519 public keys off the page's thread", () => {
  it("answers the RFC's public key through the worker, wipes the copy it was sent and leaves the caller's key", async () => {
    const w = standIn(false);
    const { x25519PublicKey } = await freshModule(w.StandIn);
    const key = ALICE.slice();
    expect(await x25519PublicKey(key)).toEqual(ALICE_PUBLIC);
    expect(key).toEqual(ALICE);
    expect(w.started).toHaveLength(1);
    expect([...w.seen[0]!.privateKey].every((b) => b === 0)).toBe(true);
  });

  it.each([
    ["the worker cannot load", standIn(true).StandIn],
    ["there are no workers", undefined],
  ])("works the key out on the page's thread when %s", async (_, worker) => {
    const { x25519PublicKey } = await freshModule(worker);
    expect(await x25519PublicKey(ALICE)).toEqual(ALICE_PUBLIC);
  });

  it("passes a refused key's error to its caller", async () => {
    const { x25519PublicKey } = await freshModule(standIn(false).StandIn);
    await expect(x25519PublicKey(new Uint8Array(3))).rejects.toThrow();
  });
});
