// Runs the vault's Argon2id derivations away from the page's thread (see argon2.ts).
import { argon2id } from "@noble/hashes/argon2.js";
import type { DeriveRequest } from "./argon2";
import { answerJobs } from "./offThread";

answerJobs<DeriveRequest, Uint8Array>(
  ({ password, salt, m, t, p, dkLen }) => argon2id(password, salt, { m, t, p, dkLen }),
  ({ password }) => password.fill(0),
);
