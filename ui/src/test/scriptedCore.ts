// A scripted core behind the shell bridge: each command answers from a
// handler the test gives, and every call is recorded in order.

import { vi } from "vitest";

export type Handler = (args: Record<string, unknown>) => unknown;

export function installScriptedCore(handlers: Record<string, Handler> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    const h = handlers[cmd];
    if (!h) throw { kind: "invalid", message: `${cmd} is not available in this build.`, data: null };
    return h(args);
  });
  window.__KAVRIN__ = { invoke: invoke as unknown as (cmd: string, args: object) => Promise<unknown> };
  return {
    calls,
    handlers,
    of: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    uninstall: () => {
      delete window.__KAVRIN__;
    },
  };
}
