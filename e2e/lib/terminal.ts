// Reading and typing into the terminal panes of the window, shared by the window tests and benches.
import { waitFor } from "./harness.js";
import type { Session } from "./webdriver.js";

export const RETURN = "\uE006";
/** Ctrl+C as WebDriver keys: the control key, c, then all modifiers released. */
export const CTRL_C = "\uE009c\uE000";

/** What a terminal's pane shows: its viewport's rows, the cursor's row among them (-1 when off screen) and the renderer. */
export interface TerminalView {
  rows: string[];
  cursorRow: number;
  renderer: "webgl" | "dom";
}

/**
 * A page-side expression for the view of the terminal whose id is `idExpr` (null before its
 * emulator opens). The WebGL renderer draws into a canvas, so the rows come from the emulator's
 * viewport as its host element gives them; a screenshot confirms the canvas shows the same.
 */
export const viewIn = (idExpr: string) =>
  `(document.querySelector('[data-testid="terminal-surface"][data-terminal-id="' + ${idExpr} + '"] [data-terminal]')?.kavrinView?.() ?? null)`;

export async function view(s: Session, terminalId: string): Promise<TerminalView> {
  const v = await s.execute<TerminalView | null>(`return ${viewIn("arguments[0]")};`, terminalId);
  return v ?? { rows: [], cursorRow: -1, renderer: "dom" };
}

/** The drawn rows of a terminal, each without trailing blanks. */
export async function rows(s: Session, terminalId: string): Promise<string[]> {
  return (await view(s, terminalId)).rows.map((r) => r.trimEnd());
}

/** The visible text of a terminal's rows, joined without breaks: a narrow pane wraps a command line across rows. */
export async function screen(s: Session, terminalId: string): Promise<string> {
  return (await view(s, terminalId)).rows.join("");
}

/** The drawn row that holds the terminal's cursor (the line being typed), without trailing blanks. */
export async function cursorLine(s: Session, terminalId: string): Promise<string> {
  const v = await view(s, terminalId);
  return v.cursorRow < 0 ? "" : v.rows[v.cursorRow].trimEnd();
}

/** The terminals drawn in the window (their surfaces laid out, not hidden), in page order. */
export function shownTerminals(s: Session): Promise<string[]> {
  return s.execute<string[]>(
    `return [...document.querySelectorAll('[data-testid="terminal-surface"]')]
       .filter((e) => e.getClientRects().length > 0).map((e) => e.getAttribute("data-terminal-id"));`,
  );
}

/** The terminal tabs of the session shown, in order. */
export function terminalIds(s: Session): Promise<string[]> {
  return s.execute<string[]>(
    `return [...document.querySelectorAll('[data-testid="terminal-tab"]')].map((e) => e.getAttribute("data-terminal-id"));`,
  );
}

export async function typeInto(s: Session, terminalId: string, text: string): Promise<void> {
  const area = await s.find(`[data-testid="terminal-surface"][data-terminal-id="${terminalId}"] textarea`);
  await s.sendKeys(area, text);
}

/** Waits until the terminal shows `text`; a timeout tells what it shows instead. */
export async function see(s: Session, terminalId: string, what: string, text: string | RegExp, ms = 20_000): Promise<string> {
  const has = (shown: string) => (typeof text === "string" ? shown.includes(text) : text.test(shown));
  try {
    return await waitFor(what, async () => {
      const shown = await screen(s, terminalId);
      return has(shown) ? shown : null;
    }, ms);
  } catch (err) {
    throw new Error(`${(err as Error).message}; the terminal shows ${JSON.stringify((await screen(s, terminalId)).slice(-600))}`);
  }
}

/**
 * Types a command, waits for the shell's echo (the history reads the command from the prompt line
 * when Enter is pressed), presses Enter and waits for the output, which differs from the command.
 */
export async function runAndSee(s: Session, terminalId: string, command: string, output: string | RegExp): Promise<string> {
  await typeInto(s, terminalId, command);
  await see(s, terminalId, `the echo of "${command}"`, command);
  await typeInto(s, terminalId, RETURN);
  return see(s, terminalId, `${String(output)} in ${terminalId}`, output);
}

/**
 * How long a click takes to show `selector`, timed inside the page: from the click event's own time
 * stamp (taken when the window system's event reached the web view, so a busy page's queue counts)
 * to the first frame that has the element, found by a frame loop armed before the click. Also the
 * time around the WebDriver call, which adds the driver's own round trips.
 */
export async function clickTakesEffect(s: Session, target: string, selector: string): Promise<{ driver: number; page: number }> {
  await s.execute(
    `const sel = arguments[0];
     window.__clickTook = null;
     document.addEventListener("click", (e) => {
       const at = e.timeStamp;
       const look = (t) => (document.querySelector(sel) ? (window.__clickTook = t - at) : requestAnimationFrame(look));
       requestAnimationFrame(look);
     }, { capture: true, once: true });`,
    selector,
  );
  const el = await s.find(target);
  const t0 = performance.now();
  await s.click(el);
  const took = await waitFor("the click's effect", () =>
    s.execute<{ ms: number } | null>(`return window.__clickTook === null ? null : { ms: window.__clickTook };`), 30_000);
  return { driver: performance.now() - t0, page: took.ms };
}

/** The session's one shell once its prompt is drawn (a connect opens it). */
export function firstShell(s: Session, what = "the session's shell"): Promise<string> {
  return waitFor(what, async () => {
    const ids = await terminalIds(s);
    return ids.length === 1 && /\$ $/.test((await screen(s, ids[0])).trimEnd() + " ") ? ids[0] : null;
  }, 30_000);
}
