// Importing 500 hosts with keys in the real window: an OpenSSH config in HOME whose 500 hosts each
// name a readable key, so every saved server gets its key sealed by the vault. Timed from the click
// on the import button to the servers panel counting the new servers. Three rounds (the inventory
// grows by 500 each), their median and the load. OpenSSH has no import to compare with.
// Run through bench/window_import.sh (not part of the e2e suite).
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { Driver, waitFor } from "../lib/harness.js";
import { makeKey } from "../lib/sshd.js";
import type { Session } from "../lib/webdriver.js";
import { byTestId, frame, setMasterPassword } from "../lib/ui.js";

const HOSTS = 500;
const ROUNDS = Number(process.env.KAVRIN_BENCH_ROUNDS ?? 3);
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;

describe("importing 500 hosts in the window", () => {
  const home = mkdtempSync("/tmp/kavrin-bench-home-");
  const dataHome = mkdtempSync("/tmp/kavrin-bench-data-");
  let driver: Driver | undefined;
  let s: Session | undefined;

  after(async () => {
    await s?.close().catch(() => {});
    driver?.stop();
    rmSync(home, { recursive: true, force: true });
    rmSync(dataHome, { recursive: true, force: true });
  });

  it("saves them with sealed keys under 5 s", async () => {
    mkdirSync(join(home, ".ssh"), { mode: 0o700 });
    makeKey(join(home, ".ssh"), "id_ed25519");
    const lines: string[] = [];
    for (let i = 0; i < HOSTS; i++) {
      lines.push(`Host host${i}`, `  HostName 10.9.${i >> 8}.${i & 255}`, "  User deploy", "  IdentityFile ~/.ssh/id_ed25519", `  LocalForward ${20000 + i} db:5432`);
    }
    writeFileSync(join(home, ".ssh", "config"), lines.join("\n") + "\n");
    driver = await Driver.start({ XDG_DATA_HOME: dataHome, HOME: home });
    s = await driver.session();
    const page = s;
    await frame(page);
    // The vault is set up first, so the rounds time the import and not the vault's creation.
    await page.click(await page.find(byTestId("titlebar-vault")));
    await setMasterPassword(page, "correct horse battery");

    const footer = async () => page.execute<string>(`return document.querySelector('[data-testid="servers-footer"]')?.innerText ?? '';`);
    const times: number[] = [];
    for (let round = 1; round <= ROUNDS; round++) {
      await page.click(await page.find(byTestId("welcome-import-ssh_config")));
      await waitFor("the 500 rows", async () => (await page.findAll(byTestId("import-host"))).length === HOSTS, 60_000);
      const want = `${round * HOSTS} servers`;
      // Timed in the page too: the dialog leaving the page (the saves done) and the first frame
      // drawn with the new count in the servers panel's footer.
      await page.execute(
        `const t0 = performance.now(); window.__importTimes = {};
         new MutationObserver((_, obs) => {
           const t = window.__importTimes;
           if (!t.closed && !document.querySelector('[data-testid="import-dialog"]')) t.closed = performance.now() - t0;
           if (!t.counted && (document.querySelector('[data-testid="servers-footer"]')?.textContent ?? '').startsWith(arguments[0]))
             requestAnimationFrame(() => { t.drawn = performance.now() - t0; });
           if (t.closed && (t.counted = t.counted || (document.querySelector('[data-testid="servers-footer"]')?.textContent ?? '').startsWith(arguments[0]))) obs.disconnect();
         }).observe(document.body, { childList: true, subtree: true, characterData: true });
         document.querySelector('[data-testid="import-confirm"]').click();`,
        want,
      );
      const started = process.hrtime.bigint();
      await waitFor(want, async () => (await footer()).startsWith(want) && (await page.findAll(byTestId("import-dialog"))).length === 0, 60_000);
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      const inPage = await waitFor("the page's figures", () => page.execute<{ closed?: number; drawn?: number } | null>(`const t = window.__importTimes; return t && t.drawn ? t : null;`));
      times.push(inPage.drawn ?? ms);
      console.log(`round ${round}: saved and dialog closed ${inPage.closed?.toFixed(0)} ms, panel drawn ${inPage.drawn?.toFixed(0)} ms (polled from outside ${ms.toFixed(0)} ms) for ${HOSTS} hosts, inventory now ${round * HOSTS}`);
    }
    // Once more with the servers panel out of view: what the saves cost without drawing its rows.
    await page.click(await page.find(byTestId("rail-snippets")));
    await page.click(await page.find(byTestId("welcome-import-ssh_config")));
    await waitFor("the 500 rows", async () => (await page.findAll(byTestId("import-host"))).length === HOSTS, 60_000);
    await page.execute(
      `const t0 = performance.now(); window.__importTimes = {};
       new MutationObserver((_, obs) => {
         if (document.querySelector('[data-testid="import-dialog"]')) return;
         obs.disconnect();
         window.__importTimes.closed = performance.now() - t0;
         requestAnimationFrame(() => { window.__importTimes.drawn = performance.now() - t0; });
       }).observe(document.body, { childList: true, subtree: true });
       document.querySelector('[data-testid="import-confirm"]').click();`,
    );
    const hidden = await waitFor("the page's figures", () => page.execute<{ closed?: number; drawn?: number } | null>(`const t = window.__importTimes; return t && t.drawn ? t : null;`), 60_000);
    console.log(`with the servers panel out of view: saved and dialog closed ${hidden.closed?.toFixed(0)} ms, drawn ${hidden.drawn?.toFixed(0)} ms, inventory now ${(ROUNDS + 1) * HOSTS}`);
    const m = median(times);
    console.log(`import of ${HOSTS} hosts with sealed keys: median ${m.toFixed(0)} ms of ${ROUNDS} (bar 5000 ms); load ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
    assert.ok(m < 5000, `median ${m} ms`);
  });
});
