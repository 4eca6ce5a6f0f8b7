// The interface in the real window: the frame renders, Settings opens, and a changed setting reaches
// kavrin.json shortly after and survives a restart.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { Driver, waitFor } from "../lib/harness.js";
import type { Session } from "../lib/webdriver.js";

const storeFile = () => join(process.env.XDG_DATA_HOME ?? "", "app.kavrin.desktop", "kavrin.json");

function storedTheme(): string | undefined {
  try {
    const file = JSON.parse(readFileSync(storeFile(), "utf8")) as Record<string, string>;
    const settings = file["kavrin.settings"];
    return settings ? (JSON.parse(settings).state?.theme as string | undefined) : undefined;
  } catch {
    return undefined;
  }
}

async function frame(s: Session): Promise<void> {
  for (const id of ["titlebar", "activity-rail", "sidebar", "main-area", "welcome"]) {
    await waitFor(id, () => s.find(`[data-testid="${id}"]`), 30_000);
  }
}

const isDark = (s: Session) => s.execute<boolean>("return document.documentElement.classList.contains('dark');");

describe("the interface", () => {
  let driver: Driver | undefined;
  const sessions: Session[] = [];

  after(async () => {
    for (const s of sessions) await s.close().catch(() => {});
    driver?.stop();
  });

  it("renders the frame, opens Settings and keeps a changed theme across a restart", async () => {
    driver = await Driver.start();
    const s = await driver.session();
    sessions.push(s);
    await frame(s);

    await s.click(await s.find('[data-testid="titlebar-settings"]'));
    await waitFor("the settings dialog", () => s.find('[data-testid="settings-dialog"]'));
    const wasDark = await isDark(s);
    const target = wasDark ? "light" : "dark";
    await s.click(await s.find(`[data-testid="settings-theme-${target}"]`));
    await waitFor("the theme to apply", async () => (await isDark(s)) === !wasDark);
    const started = Date.now();
    await waitFor("the theme in kavrin.json", async () => storedTheme() === target, 10_000);
    const ms = Date.now() - started;
    console.log(`setting reached kavrin.json after ${ms} ms`);
    await s.close();
    sessions.pop();

    const again = await driver.session();
    sessions.push(again);
    await frame(again);
    await waitFor("the stored theme after the restart", async () => (await isDark(again)) === !wasDark);
    assert.equal(storedTheme(), target);
  });
});
