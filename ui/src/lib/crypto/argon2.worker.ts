// Runs the vault's Argon2id derivations away from the page's thread (see argon2.ts).
import { argon2id } from "@noble/hashes/argon2.js";
import type { DeriveRequest, DeriveAnswer } from "./argon2";

const scope = self as unknown as { onmessage: ((e: MessageEvent<DeriveRequest>) => void) | null; postMessage(m: DeriveAnswer, t?: Transferable[]): void };

scope.onmessage = (e) => {
  const { id, password, salt, m, t, p, dkLen } = e.data;
  try {
    const key = argon2id(password, salt, { m, t, p, dkLen });
    scope.postMessage({ id, key }, [key.buffer]);
  } catch (err) {
    scope.postMessage({ id, error: err instanceof Error ? err.message : String(err) });
  } finally {
    password.fill(0);
  }
};
