// X25519 public keys worked out off the page's thread. A scalar product in JavaScript's big integers
// takes about a hundred milliseconds while the engine is cold to it, and a sign-in makes one (the
// account's identity key is checked or made) while the first sync runs.

import { x25519 } from "@noble/curves/ed25519.js";
import { offThread } from "./offThread";

export interface PublicKeyRequest {
  privateKey: Uint8Array;
}

const publicKeyOf = offThread<PublicKeyRequest, Uint8Array>({
  start: () => new Worker(new URL("./x25519.worker.ts", import.meta.url), { type: "module" }),
  inThread: async ({ privateKey }) => x25519.getPublicKey(privateKey),
  // The worker gets a copy, which it wipes; the caller keeps its key.
  message: ({ privateKey }) => {
    const copy = privateKey.slice();
    return { data: { privateKey: copy }, transfer: [copy.buffer] };
  },
});

/** noble's `x25519.getPublicKey`, worked out in a worker where one can run. */
export const x25519PublicKey = (privateKey: Uint8Array): Promise<Uint8Array> => publicKeyOf({ privateKey });
