import "@testing-library/jest-dom/vitest";
import { configure } from "@testing-library/react";
import { afterAll } from "vitest";

// findBy and waitFor end as soon as their condition holds; the long limit only keeps a loaded CI
// machine (key derivations, first renders of lazy views) from failing a wait that would succeed.
configure({ asyncUtilTimeout: 10_000 });

// jsdom lacks a few browser APIs the UI primitives use.
class ResizeObserverStub {
  observe() {}
  unobserve() {}
  disconnect() {}
}
globalThis.ResizeObserver ??= ResizeObserverStub as unknown as typeof ResizeObserver;

if (!window.matchMedia) {
  window.matchMedia = (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addEventListener() {},
      removeEventListener() {},
      addListener() {},
      removeListener() {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
}

for (const name of ["hasPointerCapture", "setPointerCapture", "releasePointerCapture", "scrollIntoView"] as const) {
  if (!(name in Element.prototype)) {
    (Element.prototype as unknown as Record<string, () => boolean>)[name] = () => false;
  }
}

// jsdom has no canvas: a context is refused, as by a web view without WebGL2, without its "not
// implemented" message for each terminal.
HTMLCanvasElement.prototype.getContext = (() => null) as unknown as HTMLCanvasElement["getContext"];

// sonner takes a closed toast off the list on a 200 ms timer that unmounting does not clear. Let such
// a timer run out before the file's window is torn down, or it fires into a missing DOM and Vitest
// counts it as an unhandled error.
afterAll(() => new Promise<void>((resolve) => setTimeout(resolve, 250)));
