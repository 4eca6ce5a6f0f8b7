// Argon2id for the vault's derivations. One derivation at the default cost (64 MiB, three passes) is
// seconds of work in JavaScript; on the page's thread it would share every frame with whatever runs
// beside it (a sign-in derives while the first sync runs), so in the window it runs in a worker.
// Where no worker can run, the derivation runs here instead, yielding to the page between slices.

import { argon2idAsync } from "@noble/hashes/argon2.js";
import { offThread } from "./offThread";

export interface Argon2Cost {
  m: number;
  t: number;
  p: number;
  dkLen: number;
}

export interface DeriveRequest extends Argon2Cost {
  password: Uint8Array;
  salt: Uint8Array;
}

const inThread = (r: DeriveRequest) => argon2idAsync(r.password, r.salt, { m: r.m, t: r.t, p: r.p, dkLen: r.dkLen });

const derive = offThread<DeriveRequest, Uint8Array>({
  start: () => new Worker(new URL("./argon2.worker.ts", import.meta.url), { type: "module" }),
  inThread,
  // A copy goes to the worker, which wipes it when done; the caller keeps its own bytes.
  message: (r) => {
    const password = r.password.slice();
    return { data: { ...r, password, salt: r.salt.slice() }, transfer: [password.buffer] };
  },
});

/** Argon2id of `password` and `salt`; the result is that of noble's argon2id with the same cost. */
export function deriveArgon2id(password: Uint8Array, salt: Uint8Array, cost: Argon2Cost): Promise<Uint8Array> {
  return derive({ password, salt, ...cost });
}
