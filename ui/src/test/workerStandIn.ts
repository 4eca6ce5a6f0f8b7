// Worker stand-in for tests: the environment has no workers, so a stand-in runs the real worker
// module behind the same messages a browser would carry.
import { vi } from "vitest";

interface Scope<Q, A> {
  onmessage: ((e: { data: Q }) => void) | null;
  postMessage(m: A): void;
}

/**
 * A Worker whose script is the module `load` imports; `broken` makes it fail to load instead.
 * `started` lists the workers started, `seen` the messages they were sent.
 */
export function workerStandIn<Q, A>(load: () => Promise<unknown>, broken = false) {
  const started: string[] = [];
  const seen: Q[] = [];
  class StandIn {
    onmessage: ((e: { data: A }) => void) | null = null;
    onerror: ((e: { preventDefault(): void }) => void) | null = null;
    private scope: Promise<Scope<Q, A>>;
    constructor(url: URL | string) {
      started.push(String(url));
      const scope: Scope<Q, A> = { onmessage: null, postMessage: (m) => setTimeout(() => this.onmessage?.({ data: m })) };
      this.scope = broken
        ? Promise.reject(new Error("refused by the page's policy"))
        : (async () => {
            // The module takes its scope when it loads; the page's own is put back after.
            const page = globalThis.self;
            vi.stubGlobal("self", scope);
            vi.resetModules();
            try {
              await load();
            } finally {
              vi.stubGlobal("self", page);
            }
            return scope;
          })();
      this.scope.catch(() => setTimeout(() => this.onerror?.({ preventDefault() {} })));
    }
    postMessage(m: Q) {
      seen.push(m);
      void this.scope.then((s) => s.onmessage?.({ data: m }), () => {});
    }
    terminate() {}
  }
  return { StandIn, started, seen };
}

/** The module `load` imports, loaded afresh with `worker` as the page's Worker (undefined: none). */
export async function importWithWorker<T>(worker: unknown, load: () => Promise<T>): Promise<T> {
  vi.resetModules();
  vi.stubGlobal("Worker", worker);
  return load();
}
