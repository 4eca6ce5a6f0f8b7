// The Services view in the real window: a grid of 40 tiles redrawn from one probe answer, timed in
// the page from the moment services_probe answers to the first frame with every tile in its new
// state, against the bare services_probe round trip of the same run; and verifying a catalogue of 50
// signed packages in the page (the catalogue's verify span). Five rounds each, their median and the
// load. Run through bench/window_services.sh (not part of the e2e suite).
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { register, textShown } from "../lib/cloud.js";
import { waitFor } from "../lib/harness.js";
import type { ServerWithFakes } from "../lib/serverFakes.js";
import { servicesRig, type ServicesRig } from "../lib/services.js";
import type { Session } from "../lib/webdriver.js";
import { byTestId } from "../lib/ui.js";

const ROUNDS = Number(process.env.KAVRIN_BENCH_ROUNDS ?? 5);
const TILES = 40;
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const load = () => loadavg().map((l) => l.toFixed(2)).join(" ");
// Seven default tiles (four of them recipes) and 33 of these: 40 tiles.
const EXTRA = TILES - 7;
const recipe = (i: number) =>
  `id: bench-${i}\nname: Bench ${i}\nversion: 1\nsummary: Bench tile ${i}\ndetect: test ! -e "$KAVRIN_FAKE_HOME/flip"\n`;

describe("the Services view's grid", () => {
  let rig: ServicesRig;
  let s: Session;
  let fakes: ServerWithFakes;

  before(async () => {
    const recipes: Record<string, string> = {};
    for (let i = 0; i < EXTRA; i++) recipes[`bench-${i}`] = recipe(i);
    rig = await servicesRig("bench-services", recipes);
    ({ s, fakes } = rig);
  });

  after(() => rig?.close());

  const states = () => s.execute<string[]>(`return [...document.querySelectorAll('[data-testid="service-tile"]')].map((t) => t.dataset.state);`);

  it(`redraws ${TILES} tiles within 200 ms of the probe answer`, async () => {
    // Pinned through the add dialog, one by one; they probe installed (no marker yet), so adding only pins.
    await waitFor("the probe", async () => (await states()).length === 7 && !(await states()).includes("unknown"), 30_000);
    for (let i = 0; i < EXTRA; i++) {
      await s.click(await s.find(byTestId("services-add")));
      // The list is longer than the dialog: clicked from inside the page, wherever it scrolled to.
      await s.jsClick(await waitFor(`bench-${i}`, () => s.find(`${byTestId("add-service")} [data-tile-id="bench-${i}"]`)));
      await waitFor(`tile ${i + 8}`, async () => (await states()).length === 8 + i, 20_000);
    }
    // The page's own clock: the probe's answer ends its span on the page's timeline; a frame then
    // first shows every recipe tile in the state that answer gives.
    const drawn: number[] = [];
    const trips: number[] = [];
    for (let round = 0; round < ROUNDS; round++) {
      const want = round % 2 === 0 ? "missing" : "installed";
      if (want === "missing") writeFileSync(join(fakes.home, "flip"), "");
      else rmSync(join(fakes.home, "flip"), { force: true });
      await s.execute(
        `window.__gridDrawn = 0;
         performance.clearMeasures("kavrin.services.probe");
         const answered = () => { const e = performance.getEntriesByName("kavrin.services.probe"); return e.length ? e[0].startTime + e[0].duration : 0; };
         const want = arguments[0];
         const ready = () => [...document.querySelectorAll('[data-testid="service-tile"]')]
           .filter((t) => t.dataset.tileId.startsWith("bench-")).every((t) => t.dataset.state === want);
         const obs = new MutationObserver(() => {
           if (!answered() || !ready()) return;
           obs.disconnect();
           window.__probeAnswered = answered();
           requestAnimationFrame(() => { window.__gridDrawn = performance.now(); });
         });
         obs.observe(document.body, { subtree: true, attributes: true, attributeFilter: ["data-state"] });
         document.querySelector('[data-testid="services-refresh"]').click();`,
        want,
      );
      const t = await waitFor("the redrawn grid", () => s.execute<number[] | null>(`return window.__gridDrawn ? [window.__probeAnswered, window.__gridDrawn] : null;`), 30_000);
      drawn.push(t[1]! - t[0]!);
      // The reference: the bare command from the same page, no drawing.
      trips.push(await s.evaluate<number>(`const t0 = performance.now(); await window.__KAVRIN__.invoke("services_probe", { sessionId: arguments[0] }); return performance.now() - t0;`,
        await s.execute<string>(`return document.querySelector('[data-testid="workspace"]').dataset.sessionId;`)));
    }
    assert.equal((await states()).length, TILES);
    const m = median(drawn);
    const ref = median(trips);
    console.log(`${TILES} tiles: probe answer to drawn grid median ${m.toFixed(1)} ms of ${ROUNDS} (${drawn.map((x) => x.toFixed(1)).join(", ")}); bare services_probe round trip median ${ref.toFixed(1)} ms; ratio ${(m / ref).toFixed(2)}; bar 200 ms; load ${load()}`);
    assert.ok(m < 200, `median ${m} ms`);
  });

  it("verifies a catalogue of 50 signed packages within 500 ms", async () => {
    const pkgs = Array.from({ length: 50 }, (_, i) => ({ recipe_id: `cat-${i}`, version: 1, yaml_body: recipe(100 + i).replace(`bench-${100 + i}`, `cat-${i}`), panel_html: i % 2 ? "<p>panel</p>" : "" }));
    rig.publish(pkgs);
    await register(s, "bench@example.test", "bench-pw-1234", "Bench");
    await s.click(await s.find(byTestId("titlebar-settings")));
    await s.click(await waitFor("the Privacy tab", () => s.find(byTestId("settings-tab-privacy"))));
    const times: number[] = [];
    for (let round = 0; round < ROUNDS; round++) {
      await waitFor("Sync enabled", () => s.execute<boolean>(`const b = document.querySelector('[data-testid="extensions-sync"]'); return !!b && !b.disabled;`), 30_000);
      await s.execute(`performance.clearMeasures("kavrin.catalogue.verify");`);
      await s.click(await s.find(byTestId("extensions-sync")));
      const ms = await waitFor("the verify span", () => s.execute<number | null>(`const e = performance.getEntriesByName("kavrin.catalogue.verify"); return e.length ? e[0].duration : null;`), 60_000);
      times.push(ms);
      await textShown(s, "Installed 50 recipe(s)", 60_000);
    }
    const m = median(times);
    console.log(`verifying 50 packages (SHA-256 and Ed25519 each): median ${m.toFixed(1)} ms of ${ROUNDS} (${times.map((x) => x.toFixed(1)).join(", ")}); bar 500 ms; load ${load()}`);
    assert.ok(m < 500, `median ${m} ms`);
  });
});
