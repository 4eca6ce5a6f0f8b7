// What the window draws, for checks a user could make by looking: an element's rendered text, its
// tooltip and its box as laid out, whether it can be seen at all, and a picture of the whole display.
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { artifactPath } from "./harness.js";
import type { Session } from "./webdriver.js";

const run = promisify(execFile);

export interface Drawn {
  /** The text as rendered (innerText: nothing for what is not displayed). */
  text: string;
  title: string;
  x: number;
  y: number;
  width: number;
  height: number;
  /** Laid out with a size, and the topmost thing at its centre (neither clipped away nor covered). */
  shown: boolean;
  /** It, or a box inside it, holds more than it shows: text cut short (an ellipsis where the style asks for one). */
  cut: boolean;
}

/** The first element matching `css` as drawn, or null when there is none. */
export function drawn(s: Session, css: string): Promise<Drawn | null> {
  return s.execute<Drawn | null>(
    `const el = document.querySelector(arguments[0]);
     if (!el) return null;
     const r = el.getBoundingClientRect();
     const hit = r.width > 0 && r.height > 0 ? document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) : null;
     return { text: el.innerText, title: el.getAttribute('title') || '', x: r.left, y: r.top, width: r.width, height: r.height,
              shown: !!hit && (hit === el || el.contains(hit)), cut: [el, ...el.querySelectorAll('*')].some((e) => e.scrollWidth > e.clientWidth) };`,
    css,
  );
}

/** A PNG of the whole X display (the test's Xvfb), written among the run's artifacts; answers its path. */
export async function screenshotRoot(name: string): Promise<string> {
  const path = artifactPath(`${name}.png`);
  await run("import", ["-window", "root", path], { timeout: 20_000 });
  return path;
}

/**
 * KAVRIN_BENCH_CSS, for the window benches: a style sheet added to the page, to see what one part of
 * the drawing costs. Nothing without the variable.
 */
export async function addBenchStyle(s: Session): Promise<void> {
  const css = process.env.KAVRIN_BENCH_CSS;
  if (!css) return;
  await s.execute(`const st = document.createElement('style'); st.textContent = arguments[0]; document.head.appendChild(st);`, css);
}
