// Steps in the Deploy panel and its dialogs that the deploy window tests share, and the GTK file
// choosers they answer through the X server.
import { setTimeout as sleep } from "node:timers/promises";
import { waitFor } from "./harness.js";
import { byTestId } from "./ui.js";
import { ELEMENT, type Session } from "./webdriver.js";
import { findWindow, focusWindow, pressKeys, typeKeys } from "./x11.js";

/** A deploy target's row in the panel (not its Deploy button, whose test id shares the prefix). */
export const targetRow = '[data-testid^="deploy-target-"]:not([data-testid="deploy-target-deploy"])';

/** Answers the GTK chooser titled `title` with a path: the save dialog's name field takes a whole path, the open dialogs take it in the location entry. */
export async function answerChooser(title: string, path: string, save = false): Promise<void> {
  const win = await waitFor(`the dialog "${title}"`, () => findWindow(title).catch(() => null), 20_000);
  await sleep(800); // the chooser lists its folder first
  await focusWindow(win.id);
  await pressKeys(save ? "ctrl+a" : "ctrl+l");
  await typeKeys(path);
  await sleep(300);
  await pressKeys("Return");
  // A folder typed into a folder chooser may first be opened; a second Return then chooses it.
  await sleep(1000);
  if (await findWindow(title).then(() => true, () => false)) await pressKeys("Return");
}

export const textOf = (s: Session, css: string) => s.execute<string>("return document.querySelector(arguments[0])?.textContent ?? '';", css);

/** Hovers the target's row (its actions show on hover) and clicks the action named `label`. */
export async function targetAction(s: Session, label: string): Promise<void> {
  await waitFor("no dialog over the panel", async () => (await s.findAll('[role="dialog"]')).length === 0, 20_000);
  // A notice sliding in can take the pointer off the row; hover again until the action can be clicked.
  await waitFor(`the target's ${label} action`, async () => {
    await s.hover(await s.find(targetRow));
    return s.click(await s.find(`${targetRow} button[aria-label="${label}"]`)).then(
      () => true,
      () => false,
    );
  }, 20_000);
}

const runCards = (s: Session) => s.execute<number>('return document.querySelectorAll("[data-testid^=run-card-]").length;');

/** Deploy → the review's answer → Deploy; waits for the new run's card. */
export async function deployFromReview(s: Session): Promise<void> {
  const before = await runCards(s);
  await s.click(await s.find(byTestId("deploy-target-deploy")));
  const go = await waitFor(
    "the review's answer",
    async () => {
      const b = await s.find(byTestId("review-deploy")).catch(() => null);
      return b && (await s.execute<boolean>("return !arguments[0].disabled && /B$/.test(arguments[0].textContent);", { [ELEMENT]: b.id })) ? b : null;
    },
    30_000,
  );
  await s.click(go);
  await waitFor("the review to close", async () => (await s.findAll(byTestId("review-dialog"))).length === 0, 20_000);
  await waitFor("the new run's card", async () => (await runCards(s)) > before, 20_000);
}

/** The status of the newest run card. */
export const newestRunStatus = (s: Session) => s.execute<string>('return document.querySelector("[data-testid^=run-card-]")?.dataset.status ?? "";');
