// The window a new user meets, under a window manager of the test's own: one title bar (the page's,
// filling the window, whose drag regions move the window and maximise it on a double click, with
// the window's edges still resizing it), its text drawn in the system's Inter rather than a fallback,
// and the key chooser starting in ~/.ssh without announcing the chosen key in the desktop's
// recently-used list.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { Driver, waitFor } from "../lib/harness.js";
import { screenshotRoot } from "../lib/drawn.js";
import { byTestId, choose, frame } from "../lib/ui.js";
import type { Session } from "../lib/webdriver.js";
import { findWindow, geometry, startWindowManager, xdotool } from "../lib/x11.js";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe("the window", () => {
  let wm: { stop: () => void } | undefined;
  let driver: Driver | undefined;
  let s: Session;
  let win: number;

  before(async () => {
    wm = await startWindowManager();
    driver = await Driver.start();
    s = await driver.session();
    await frame(s);
    win = (await findWindow("Kavrin")).id;
  });

  after(async () => {
    driver?.stop();
    wm?.stop();
  });

  const invoke = <T>(cmd: string) => s.evaluate<T>("return window.__KAVRIN__.invoke(arguments[0], { label: 'main' });", cmd);
  const viewport = () => s.execute<{ width: number; height: number }>("return { width: innerWidth, height: innerHeight };");
  // Where a point of the page is on the screen: the page sits inside the window's frame, as wide on
  // every side (checked by the first test).
  async function onScreen(css: string, dx = 0.5, dy = 0.5): Promise<{ x: number; y: number }> {
    const g = await geometry(win);
    const v = await viewport();
    const frameWidth = (g.width - v.width) / 2;
    const r = await s.execute<{ x: number; y: number; width: number; height: number } | null>(
      "const e = document.querySelector(arguments[0]); if (!e) return null; const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };",
      css,
    );
    if (!r || r.width < 4 || r.height < 4) throw new Error(`${css} is not shown`);
    return { x: Math.round(g.x + frameWidth + r.x + r.width * dx), y: Math.round(g.y + frameWidth + r.y + r.height * dy) };
  }

  it("has one title bar, the page's: the page fills the window with no strip above it", async () => {
    await screenshotRoot("shell_window-title-bar");
    const g = await geometry(win);
    const v = await viewport();
    // Whatever frame GTK draws for the resize edges is as wide at the top as at the sides.
    assert.equal(g.height - v.height, g.width - v.width, `window ${g.width}×${g.height}, page ${v.width}×${v.height}`);
    assert.ok(g.width - v.width <= 16, `a frame of ${g.width - v.width} px`);
    const bar = await s.execute<{ top: number; height: number }>(
      "const r = document.querySelector('[data-testid=\"titlebar\"]').getBoundingClientRect(); return { top: r.top, height: r.height };",
    );
    assert.deepEqual(bar, { top: 0, height: 44 });
  });

  it("maximises and restores on a double click in the title bar's drag region, and moves when it is dragged", async () => {
    const fill = ".k-tabs-fill[data-kavrin-drag-region]";
    assert.equal(await invoke<boolean>("plugin:window|is_maximized"), false);
    const before = await geometry(win);

    let p = await onScreen(fill);
    await xdotool("mousemove", "--sync", String(p.x), String(p.y), "click", "--repeat", "2", "--delay", "120", "1");
    await waitFor("the window maximised", () => invoke<boolean>("plugin:window|is_maximized"));
    const big = await geometry(win);
    assert.ok(big.width > before.width && big.height > before.height, `maximised ${big.width}×${big.height} from ${before.width}×${before.height}`);
    await screenshotRoot("shell_window-maximised");

    p = await onScreen(fill);
    await xdotool("mousemove", "--sync", String(p.x), String(p.y), "click", "--repeat", "2", "--delay", "120", "1");
    await waitFor("the window restored", async () => !(await invoke<boolean>("plugin:window|is_maximized")));
    const back = await waitFor("the old size", async () => {
      const g = await geometry(win);
      return g.width === before.width && g.height === before.height ? g : null;
    });

    // A press that travels moves the window with the pointer.
    p = await onScreen(fill);
    await xdotool("mousemove", "--sync", String(p.x), String(p.y), "mousedown", "1");
    for (let i = 1; i <= 8; i++) {
      await xdotool("mousemove", "--sync", String(p.x + i * 10), String(p.y + i * 6));
      await sleep(40);
    }
    await xdotool("mouseup", "1");
    const moved = await waitFor("the window moved", async () => {
      const g = await geometry(win);
      return g.x !== back.x || g.y !== back.y ? g : null;
    });
    assert.ok(Math.abs(moved.x - back.x - 80) <= 12 && Math.abs(moved.y - back.y - 48) <= 12, `moved from ${back.x},${back.y} to ${moved.x},${moved.y}`);
    assert.equal(await invoke<boolean>("plugin:window|is_maximized"), false);
  });

  it("is resized by dragging its right edge", async () => {
    const g = await geometry(win);
    const edge = { x: g.x + g.width - 2, y: g.y + Math.round(g.height / 2) };
    await xdotool("mousemove", "--sync", String(edge.x), String(edge.y), "mousedown", "1");
    for (let i = 1; i <= 8; i++) {
      await xdotool("mousemove", "--sync", String(edge.x - i * 10), String(edge.y));
      await sleep(40);
    }
    await xdotool("mouseup", "1");
    const resized = await waitFor("the window narrower", async () => {
      const now = await geometry(win);
      return now.width < g.width ? now : null;
    });
    assert.ok(Math.abs(g.width - resized.width - 80) <= 12, `${g.width} px wide before, ${resized.width} after`);
    assert.equal(resized.height, g.height);
  });

  // The interface font is the system's Inter (scripts/setup-deps installs it). A family the system
  // lacks silently falls back, and document.fonts.check says true for any family nobody declared, so
  // the test measures: text in the body's font is as wide as in Inter and not as wide as in the
  // fallbacks. Without Inter, "13px Inter" is itself the fallback and the widths agree.
  it("draws the interface's text in Inter, not in a fallback font", async (t) => {
    await screenshotRoot("shell_window-font");
    const font = await s.evaluate<{ family: string; size: string; widths: Record<string, number> }>(`
      await document.fonts.ready;
      const style = getComputedStyle(document.body);
      const ctx = document.createElement("canvas").getContext("2d");
      const sample = "Servers, transfers and terminals 0123456789 — Kavrin";
      const width = (font) => { ctx.font = font; return ctx.measureText(sample).width; };
      return {
        family: style.fontFamily,
        size: style.fontSize,
        widths: {
          body: width(style.fontSize + " " + style.fontFamily),
          inter: width(style.fontSize + " Inter"),
          sansSerif: width(style.fontSize + " sans-serif"),
          dejaVu: width(style.fontSize + ' "DejaVu Sans"'),
        },
      };`);
    assert.match(font.family, /^"Inter var", "?Inter"?, system-ui,/);
    assert.equal(font.size, "13px");
    const w = font.widths;
    const seen = JSON.stringify(w);
    t.diagnostic(`text widths in ${font.size}: ${seen}`);
    assert.ok(w.body > 0, seen);
    assert.equal(w.body, w.inter, `the body's font is not Inter: ${seen}`);
    assert.notEqual(w.inter, w.sansSerif, `"Inter" falls back to sans-serif, so the system has no Inter: ${seen}`);
    assert.notEqual(w.inter, w.dejaVu, `"Inter" is drawn in DejaVu Sans: ${seen}`);
  });

  // That it lists hidden files is checked in the shell's own test of the chooser (dialog_test.cc),
  // which reaches the GTK widget; the screenshot shows it here.
  it("starts the key chooser in ~/.ssh and keeps the chosen key out of the recently-used list", async () => {
    const home = process.env.HOME ?? "";
    assert.ok(home.startsWith("/tmp/"), `HOME is the run's own: ${home}`);
    const ssh = join(home, ".ssh");
    mkdirSync(ssh, { recursive: true, mode: 0o700 });
    writeFileSync(join(ssh, "id_chooser_e2e"), "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a real key\n-----END OPENSSH PRIVATE KEY-----\n", { mode: 0o600 });
    writeFileSync(join(ssh, ".hidden_e2e"), "");

    await s.click(await s.find(byTestId("tab-home")));
    await s.click(await waitFor("the new-server button", () => s.find(byTestId("servers-new"))));
    await waitFor("the server dialog", () => s.find(byTestId("server-dialog")));
    await choose(s, "Method", "Private key");
    const browse = await waitFor("Browse", () => s.findByText(`${byTestId("server-dialog")} button`, "Browse"));
    await s.click(browse);
    const chooser = await waitFor("the key chooser", async () => (await findWindow("Choose an OpenSSH private key")).id, 20_000);
    await sleep(1000); // the folder's listing
    await screenshotRoot("shell_window-key-chooser");
    // A name typed into the location entry is taken in the folder the chooser shows.
    await xdotool("windowactivate", "--sync", String(chooser));
    await xdotool("key", "--clearmodifiers", "ctrl+l");
    await xdotool("type", "--delay", "30", "id_chooser_e2e");
    await sleep(300);
    await xdotool("key", "Return");
    const chosen = await waitFor("the chosen key in the field", async () => {
      const v = await s.execute<string>("return document.querySelector('#srv-identityPath').value;");
      return v || null;
    }, 20_000);
    assert.equal(chosen, join(ssh, "id_chooser_e2e"));

    await sleep(1500); // GTK writes its recently-used list shortly after a change
    for (const dir of [process.env.XDG_DATA_HOME ?? "", join(home, ".local/share")].filter(Boolean)) {
      const list = join(dir, "recently-used.xbel");
      if (existsSync(list)) assert.ok(!readFileSync(list, "utf8").includes("id_chooser_e2e"), `${list} names the key`);
    }
  });
});
