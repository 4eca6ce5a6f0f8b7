// What the metrics window tests share: whether the core has a sampler at all (a core without one
// fails them with NO_SAMPLER), and the status bar as drawn.
import { waitFor } from "./harness.js";
import type { Session } from "./webdriver.js";

const PROBE = `try { await window.__KAVRIN__.invoke(arguments[0], arguments[1]); return ""; } catch (e) { return String((e && e.message) || e); }`;

/** Whether the core has a body for the command (asked with a session that does not exist). */
async function coreAnswers(s: Session, cmd: string, args: Record<string, unknown>): Promise<boolean> {
  const message = await s.evaluate<string>(PROBE, cmd, { sessionId: "no-such-session", ...args });
  return !message.includes("is not available in this build");
}
export const samplerAnswers = async (s: Session) =>
  (await coreAnswers(s, "metrics_start", { sudoPassword: null })) && (await coreAnswers(s, "metrics_history", { hours: null, limit: null }));
export const NO_SAMPLER = "the core's sampler is not in this build (metrics_start is not available)";

export interface Bar {
  state: string;
  text: string;
  segments: Record<string, string>;
}
/** The status bar of the workspace shown now, as drawn. */
export const statusBar = (s: Session) =>
  s.execute<Bar | null>(
    `const b = document.querySelector('[data-testid="workspace"] [data-testid="metrics-status"]');
     if (!b) return null;
     const segments = {};
     for (const e of b.querySelectorAll('[data-testid^="metrics-seg-"]')) segments[e.dataset.testid.slice(12)] = e.innerText.replace(/\\s+/g, ' ').trim();
     return { state: b.dataset.state, text: b.innerText.replace(/\\s+/g, ' ').trim(), segments };`,
  );
export const barIn = (s: Session, state: string, ms = 30_000) =>
  waitFor(`the status bar to show ${state}`, async () => {
    const b = await statusBar(s);
    return b?.state === state ? b : null;
  }, ms);

