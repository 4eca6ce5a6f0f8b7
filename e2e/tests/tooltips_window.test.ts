// A tooltip goes with what it belongs to, as the X server draws it, with the pointer moved and the
// button pressed as a hand does: the Monitor's "SIGTERM" of a process's row, once its row left the
// table, and "Open metrics history" once its dialog opened over it. In both the
// pointer rests where it was, so nothing but the page changing under it can take the tooltip down.
import assert from "node:assert/strict";
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { readFileSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { drawn, screenshotRoot } from "../lib/drawn.js";
import { connectLoopback } from "../lib/files.js";
import { waitFor } from "../lib/harness.js";
import { Sshd, TEST_USER } from "../lib/sshd.js";
import { byTestId, openSessionState, openWindow, type Window } from "../lib/ui.js";
import type { Session } from "../lib/webdriver.js";
import { findWindow, focusWindow, pageOrigin, pressKeys, shownPopups, xdotool } from "../lib/x11.js";

/** Rests the X pointer on the middle of `css` (a small step first, so the page sees a move). */
async function restOn(s: Session, origin: { x: number; y: number }, css: string): Promise<void> {
  const box = await waitFor(`${css} drawn`, async () => {
    const d = await drawn(s, css);
    return d?.shown ? d : null;
  });
  const x = Math.round(origin.x + box.x + box.width / 2);
  const y = Math.round(origin.y + box.y + box.height / 2);
  await xdotool("mousemove", "--sync", String(x - 2), String(y - 2));
  await xdotool("mousemove", "--sync", String(x), String(y));
}

const tooltipShown = (what: string) => waitFor(`the ${what} tooltip`, async () => ((await shownPopups()).length > 0 ? true : null), 10_000);

/** No tooltip drawn now, nor over the next `ms`: one left behind would stay. */
async function noTooltipFor(what: string, ms: number): Promise<void> {
  await waitFor(`the ${what} tooltip to go`, async () => (await shownPopups()).length === 0, 3_000).catch(async () => {
    assert.fail(`the ${what} tooltip is still drawn: ${JSON.stringify(await shownPopups())} (${await screenshotRoot(`tooltips-${what}-left`)})`);
  });
  const until = Date.now() + ms;
  while (Date.now() < until) {
    assert.deepEqual(await shownPopups(), [], `the ${what} tooltip came back`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

describe("tooltips as drawn", () => {
  let w: Window;
  let s: Session;
  let server: Sshd;
  let origin = { x: 0, y: 0 };
  const sleepers: ChildProcess[] = [];

  before(async () => {
    server = await Sshd.start();
    w = await openWindow();
    s = w.s;
    await connectLoopback(s, "tips", server);
    await focusWindow((await findWindow("Kavrin")).id);
    origin = await pageOrigin(s);
  });

  after(async () => {
    for (const p of sleepers) p.kill("SIGKILL");
    await w?.close();
    await server?.close();
  });

  it("the SIGTERM tooltip of a process's row goes when its row leaves the table", async () => {
    const gid = execFileSync("id", ["-g", TEST_USER], { encoding: "utf8" }).trim();
    // It uses a little CPU first (bash execs sleep in place), so it ranks among the table's busiest rows.
    const busyThenSleep = "i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done; exec sleep 600";
    const sleeper = spawn("setpriv", ["--reuid", TEST_USER, "--regid", gid, "--init-groups", "--", "bash", "-c", busyThenSleep], { stdio: "ignore" });
    sleepers.push(sleeper);
    const pid = sleeper.pid!;
    await waitFor("the sleep to start", async () => readFileSync(`/proc/${pid}/cmdline`, "utf8").startsWith("sleep\0"), 30_000);

    await openSessionState(s, "tips");
    await s.click(await s.find(byTestId("session-view-monitor")));
    await s.sendKeys(await waitFor("the filter", () => s.find(`${byTestId("workspace")} ${byTestId("processes-filter")}`), 30_000), String(pid));
    const row = `${byTestId("workspace")} [data-testid="process-row"][data-pid="${pid}"]`;
    await waitFor("the sleep's row", () => s.find(row), 30_000);
    await restOn(s, origin, `${row} button[aria-label="SIGTERM"]`);
    await tooltipShown("SIGTERM");

    // The row leaves the table: the filter, typed on, matches no row any more.
    await s.sendKeys(await s.find(`${byTestId("workspace")} ${byTestId("processes-filter")}`), "-gone");
    await waitFor("the row to leave the table", async () => (await s.findAll(row)).length === 0, 15_000);
    await noTooltipFor("SIGTERM", 2_000);
    console.log(`root screenshot: ${await screenshotRoot("tooltips-row-gone")}`);
  });

  it("the tooltip of Open metrics history goes when its dialog opens over it, from a click or from the keyboard", async () => {
    await s.click(await s.find(byTestId("session-view-terminal")));
    const button = byTestId("metrics-history-open");
    const dialog = '[role="dialog"]';
    const closeDialog = async () => {
      await pressKeys("Escape");
      await waitFor("the dialog to close", async () => (await s.findAll(dialog)).length === 0);
    };

    // A click as soon as the pointer gets there, before the tooltip had its delay.
    await restOn(s, origin, button);
    await xdotool("click", "1");
    await waitFor("the history dialog", () => s.find(dialog), 15_000);
    await noTooltipFor("Open metrics history", 2_000);
    console.log(`root screenshot: ${await screenshotRoot("tooltips-under-dialog")}`);
    await closeDialog();

    // The pointer resting on the button with its tooltip drawn, and the button pressed from the keyboard.
    await xdotool("mousemove", "--sync", "5", "5");
    await restOn(s, origin, button);
    await tooltipShown("Open metrics history");
    await s.execute("document.querySelector(arguments[0]).focus();", button);
    await pressKeys("Return");
    await waitFor("the history dialog", () => s.find(dialog), 15_000);
    await noTooltipFor("Open metrics history", 2_000);
    await closeDialog();
  });
});
