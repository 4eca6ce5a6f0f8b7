// Argon2id for the vault's derivations. One derivation at the default cost (64 MiB, three passes) is
// seconds of work in JavaScript; on the page's thread it would share every frame with whatever runs
// beside it (a sign-in derives while the first sync runs), so in the window it runs in a worker.
// Where no worker can be started, or the worker fails to load, the derivation runs here instead,
// yielding to the page between slices. Both use the same code, so the bytes are the same.

import { argon2idAsync } from "@noble/hashes/argon2.js";

export interface Argon2Cost {
  m: number;
  t: number;
  p: number;
  dkLen: number;
}

export interface DeriveRequest extends Argon2Cost {
  id: number;
  password: Uint8Array;
  salt: Uint8Array;
}

export type DeriveAnswer = { id: number; key: Uint8Array } | { id: number; error: string };

interface Job {
  password: Uint8Array;
  salt: Uint8Array;
  cost: Argon2Cost;
  resolve: (key: Uint8Array) => void;
  reject: (err: unknown) => void;
}

const inThread = (password: Uint8Array, salt: Uint8Array, cost: Argon2Cost) => argon2idAsync(password, salt, { ...cost });

// The worker of the derivations at hand (null: none can run here, so every derivation stays on this
// thread; undefined: none running), ended once it has answered them all, since each derivation leaves
// it holding its memory; and the derivations it has not answered yet, by request number.
let worker: Worker | null | undefined;
const jobs = new Map<number, Job>();
let nextId = 1;

function settle(id: number, run: (job: Job) => void): void {
  const job = jobs.get(id);
  if (!job) return;
  jobs.delete(id);
  run(job);
}

/** A worker that cannot load (a policy without workers, a missing file) hands its jobs back here. */
function abandon(w: Worker): void {
  if (worker === w) worker = null;
  w.terminate();
  for (const [id, job] of [...jobs]) settle(id, () => void inThread(job.password, job.salt, job.cost).then(job.resolve, job.reject));
}

function startWorker(): Worker | null {
  if (typeof Worker === "undefined") return null;
  try {
    const w = new Worker(new URL("./argon2.worker.ts", import.meta.url), { type: "module" });
    w.onmessage = (e: MessageEvent<DeriveAnswer>) => {
      const a = e.data;
      settle(a.id, (job) => ("key" in a ? job.resolve(a.key) : job.reject(new Error(a.error))));
      if (jobs.size === 0 && worker === w) {
        worker = undefined;
        w.terminate();
      }
    };
    w.onerror = (e) => {
      e.preventDefault();
      abandon(w);
    };
    return w;
  } catch {
    return null;
  }
}

/** Argon2id of `password` and `salt`; the result is that of noble's argon2id with the same cost. */
export function deriveArgon2id(password: Uint8Array, salt: Uint8Array, cost: Argon2Cost): Promise<Uint8Array> {
  if (worker === undefined) worker = startWorker();
  const w = worker;
  if (!w) return inThread(password, salt, cost);
  return new Promise<Uint8Array>((resolve, reject) => {
    const id = nextId++;
    jobs.set(id, { password, salt, cost, resolve, reject });
    // A copy goes to the worker, which wipes it when done; the caller keeps its own bytes.
    const request: DeriveRequest = { id, password: password.slice(), salt: salt.slice(), ...cost };
    w.postMessage(request, [request.password.buffer]);
  });
}
