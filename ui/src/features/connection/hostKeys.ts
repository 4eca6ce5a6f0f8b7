// An unknown host key the core refused becomes a question; a key the user accepts is trusted in
// the inventory (and through it the core) and sent along with the next attempt.

import { hostKeyPrompt } from "@/lib/ipc";
import { trustHost } from "@/features/inventory/store";
import { askHostKey } from "./store";

/** True once the key is trusted and in `accept`; false when the user declined (or `err` asks nothing). */
export async function answerHostKey(err: unknown, accept: string[]): Promise<boolean> {
  const prompt = hostKeyPrompt(err);
  if (!prompt || !(await askHostKey(prompt))) return false;
  trustHost({ host: prompt.host, port: prompt.port, keyType: prompt.keyType, fingerprint: prompt.fingerprint });
  if (!accept.includes(prompt.fingerprint)) accept.push(prompt.fingerprint);
  return true;
}
