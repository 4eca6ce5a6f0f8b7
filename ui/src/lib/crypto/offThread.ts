// Crypto too long for the page's thread (Argon2id: seconds; an X25519 scalar product in JavaScript: a
// hundred milliseconds before the engine has warmed to it) runs in a module worker, so it never holds
// a frame or a sync's step. Where no worker can be started, or the worker fails to load, the job runs
// here instead. Both sides run the same code, so the bytes are the same.

export type JobAnswer<A> = { id: number; value: A } | { id: number; error: string };

interface Job<Q, A> {
  request: Q;
  resolve: (value: A) => void;
  reject: (err: unknown) => void;
}

export interface OffThreadOptions<Q, A> {
  /** Starts the worker: `new Worker(new URL("./x.worker.ts", import.meta.url), { type: "module" })`. */
  start: () => Worker;
  /** The same job on this thread. */
  inThread: (request: Q) => Promise<A>;
  /** The message sent for a request, and what it hands over: the caller keeps its own bytes. */
  message?: (request: Q) => { data: Q; transfer: Transferable[] };
}

/**
 * A runner of jobs in one worker at a time, ended once it has answered them all: a job may leave it
 * holding its memory, and an idle worker is a thread for nothing.
 */
export function offThread<Q extends object, A>(options: OffThreadOptions<Q, A>): (request: Q) => Promise<A> {
  // null: no worker can run here, so every job stays on this thread; undefined: none running.
  let worker: Worker | null | undefined;
  const jobs = new Map<number, Job<Q, A>>();
  let nextId = 1;

  const settle = (id: number, run: (job: Job<Q, A>) => void) => {
    const job = jobs.get(id);
    if (!job) return;
    jobs.delete(id);
    run(job);
  };

  /** A worker that cannot load (a policy without workers, a missing file) hands its jobs back here. */
  const abandon = (w: Worker) => {
    if (worker === w) worker = null;
    w.terminate();
    for (const [id, job] of [...jobs]) settle(id, () => void options.inThread(job.request).then(job.resolve, job.reject));
  };

  const startWorker = (): Worker | null => {
    if (typeof Worker === "undefined") return null;
    try {
      const w = options.start();
      w.onmessage = (e: MessageEvent<JobAnswer<A>>) => {
        const a = e.data;
        settle(a.id, (job) => ("value" in a ? job.resolve(a.value) : job.reject(new Error(a.error))));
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
  };

  return (request) => {
    if (worker === undefined) worker = startWorker();
    const w = worker;
    if (!w) return options.inThread(request);
    return new Promise<A>((resolve, reject) => {
      const id = nextId++;
      jobs.set(id, { request, resolve, reject });
      const { data, transfer } = options.message?.(request) ?? { data: request, transfer: [] };
      w.postMessage({ ...data, id }, transfer);
    });
  };
}

interface WorkerScope<Q> {
  onmessage: ((e: MessageEvent<Q & { id: number }>) => void) | null;
  postMessage(m: JobAnswer<unknown>, transfer?: Transferable[]): void;
}

/**
 * The worker's side: answers each request with `work`'s value (its bytes handed over, not copied) or
 * its error's text.
 */
export function answerJobs<Q, A extends Uint8Array>(work: (request: Q) => A, after?: (request: Q) => void): void {
  const scope = self as unknown as WorkerScope<Q>;
  scope.onmessage = (e) => {
    const { id } = e.data;
    try {
      const value = work(e.data);
      scope.postMessage({ id, value }, [value.buffer]);
    } catch (err) {
      scope.postMessage({ id, error: err instanceof Error ? err.message : String(err) });
    } finally {
      after?.(e.data);
    }
  };
}
