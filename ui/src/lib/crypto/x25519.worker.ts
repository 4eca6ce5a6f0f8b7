// Works out X25519 public keys away from the page's thread (see x25519.ts).
import { x25519 } from "@noble/curves/ed25519.js";
import type { PublicKeyRequest } from "./x25519";
import { answerJobs } from "./offThread";

answerJobs<PublicKeyRequest, Uint8Array>(
  ({ privateKey }) => x25519.getPublicKey(privateKey),
  ({ privateKey }) => privateKey.fill(0),
);
