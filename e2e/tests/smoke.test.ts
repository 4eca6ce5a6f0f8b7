// The real window: the embedded interface is served, the bridge carries commands both ways, the
// grant table and the caller checks refuse what they must, and the CSP blocks inline scripts.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { artifactPath, Driver, waitFor } from "../lib/harness.js";
import type { Session } from "../lib/webdriver.js";

const INVOKE = "return window.__KAVRIN__.invoke(arguments[0], arguments[1]);";

async function invoke(s: Session, cmd: string, args: object = {}): Promise<unknown> {
  return s.evaluate(INVOKE, cmd, args);
}

async function refusal(s: Session, cmd: string, args: object = {}): Promise<unknown> {
  try {
    await invoke(s, cmd, args);
  } catch (err) {
    return (err as { value?: unknown }).value;
  }
  assert.fail(`${cmd} was admitted`);
}

describe("the window", () => {
  let driver: Driver;
  let s: Session;

  before(async () => {
    driver = await Driver.start();
    s = await driver.session();
    await waitFor("the bridge", () => s.execute<boolean>("return !!(window.__KAVRIN__ && window.__KAVRIN__.invoke);"), 30_000);
  });

  after(async () => {
    await s?.close().catch(() => {});
    driver?.stop();
  });

  it("serves the embedded page from its own scheme", async () => {
    const url = await s.url();
    assert.match(url, /^kavrin:\/\/app\//);
    assert.equal(await s.execute("return document.title;"), "Kavrin");
    await s.find("#root");
  });

  it("answers an application command through the bridge", async () => {
    const name = await invoke(s, "device_hostname");
    assert.equal(typeof name, "string");
    assert.ok((name as string).length > 0);
  });

  it("rejects with the refusal text unchanged", async () => {
    const cases: [string, object, string][] = [
      ["no_such_command", {}, "Command no_such_command not found"],
      ["plugin:process|exit", {}, "Command plugin:process|exit not allowed by ACL"],
      ["plugin:os|hostname", {}, "Command plugin:os|hostname not allowed by ACL"],
      ["plugin:window|set_title", { label: "main", value: "x" }, "Command plugin:window|set_title not allowed by ACL"],
      ["plugin:nope|thing", {}, "plugin nope not found"],
    ];
    for (const [cmd, args, text] of cases) assert.equal(await refusal(s, cmd, args), text, cmd);
  });

  it("answers the services the interface uses", async () => {
    assert.equal(await invoke(s, "plugin:os|platform"), "linux");
    assert.equal(await invoke(s, "plugin:os|family"), "unix");
    assert.equal(await invoke(s, "plugin:os|exe_extension"), "");
    assert.equal(await invoke(s, "plugin:app|version"), "2.3.0");
    assert.equal(await invoke(s, "plugin:updater|check"), null);
    assert.equal(
      await refusal(s, "plugin:opener|open_url", { url: "ftp://example.com/x" }),
      "Not allowed to open url ftp://example.com/x",
    );
    assert.equal(
      await refusal(s, "plugin:opener|open_path", { path: `${process.env.HOME}/../../etc/passwd` }),
      `Not allowed to open path ${process.env.HOME}/../../etc/passwd`,
    );
  });

  it("refuses calls without the launch token and from subframes", async () => {
    const direct = await s.evaluate(
      "return window.webkit.messageHandlers.kavrin.postMessage({cmd: 'device_hostname', args: {}, token: 'guess'});",
    );
    assert.match(JSON.stringify(direct), /not allowed: the call did not come from the window's own page/);
    const frame = await s.evaluate(`
      const f = document.createElement('iframe');
      document.body.appendChild(f);
      await new Promise((r) => setTimeout(r, 100));
      const w = f.contentWindow;
      const seen = typeof w.__KAVRIN__;
      const answer = await w.webkit.messageHandlers.kavrin.postMessage({cmd: 'device_hostname', args: {}});
      f.remove();
      return { seen, answer };`);
    assert.equal((frame as { seen: string }).seen, "undefined");
    assert.match(JSON.stringify((frame as { answer: unknown }).answer), /not allowed/);
  });

  it("delivers events to the page", async () => {
    await s.execute(`
      const b = window.__KAVRIN__;
      const previous = b.__emit;
      window.__e2eEvents = [];
      b.__emit = (event, payload) => { window.__e2eEvents.push([event, payload]); previous(event, payload); };`);
    await invoke(s, "plugin:event|emit", { event: "e2e://ping", payload: { text: "ünïcode \"quoted\" </script>", n: 7 } });
    const got = await waitFor("the event", () =>
      s.execute<[string, unknown][]>("return window.__e2eEvents.filter((e) => e[0] === 'e2e://ping');").then((l) => (l.length ? l : undefined)),
    );
    assert.deepEqual(got[0][1], { text: "ünïcode \"quoted\" </script>", n: 7 });
  });

  it("blocks an inline script by the content-security policy", async () => {
    const result = await s.evaluate(`
      let violated = false;
      document.addEventListener('securitypolicyviolation', () => { violated = true; });
      const el = document.createElement('script');
      el.textContent = 'window.__inlineRan = true;';
      document.body.appendChild(el);
      await new Promise((r) => setTimeout(r, 200));
      return { ran: window.__inlineRan === true, violated };`);
    assert.deepEqual(result, { ran: false, violated: true });
  });

  it("keeps the store in kavrin.json with mode 0600", async () => {
    const rid = await invoke(s, "plugin:store|load", { path: "kavrin.json", autoSave: 50 });
    await invoke(s, "plugin:store|set", { rid, key: "e2e", value: "{\"state\":{},\"version\":0}" });
    assert.equal(await invoke(s, "plugin:store|get", { rid, key: "e2e" }), "{\"state\":{},\"version\":0}");
    assert.equal(await refusal(s, "plugin:store|load", { path: "../escape.json" }),
      "the store path must be a file name inside the application's data folder");
    const file = join(process.env.XDG_DATA_HOME ?? "", "app.kavrin.desktop", "kavrin.json");
    const saved = await waitFor("kavrin.json", async () => {
      try {
        const j = JSON.parse(readFileSync(file, "utf8"));
        return "e2e" in j ? j : undefined;
      } catch {
        return undefined;
      }
    });
    assert.equal(saved.e2e, "{\"state\":{},\"version\":0}");
    assert.equal(statSync(file).mode & 0o777, 0o600);
  });

  it("opens at 1440 × 900", async () => {
    const rect = await s.windowRect();
    assert.equal(rect.width, 1440);
    assert.equal(rect.height, 900);
  });

  it("saves a screenshot", async () => {
    // WebDriver's own snapshot needs a composited view; the X server's picture of the window is enough.
    const png = execFileSync("import", ["-window", "root", "png:-"], { maxBuffer: 64 << 20 });
    assert.equal(png.subarray(1, 4).toString(), "PNG");
    writeFileSync(artifactPath("window.png"), png);
  });
});

describe("closing", () => {
  it("goes to the page while the close guard is on, and closes without it", async () => {
    const driver = await Driver.start();
    try {
      const s = await driver.session();
      await waitFor("the bridge", () => s.execute<boolean>("return !!window.__KAVRIN__;"), 30_000);
      await s.execute(`window.__closes = 0;
        const b = window.__KAVRIN__; const prev = b.__emit;
        b.__emit = (e, p) => { if (e === 'window://close-requested') window.__closes++; prev(e, p); };`);
      await invoke(s, "plugin:window|set_close_guard", { label: "main", enabled: true });
      // Work at risk, so the page's quit guard asks instead of closing.
      await invoke(s, "plugin:event|emit", { event: "transfer://update", payload: { id: "t", kind: "upload", sessionId: "s", label: "x", status: "running" } });
      await invoke(s, "plugin:window|close", { label: "main" });
      await waitFor("the close request", () => s.execute<number>("return window.__closes;"));
      assert.equal(await s.execute("return document.title;"), "Kavrin", "the window stays open");
      await invoke(s, "plugin:window|set_close_guard", { label: "main", enabled: false });
      await invoke(s, "plugin:window|close", { label: "main" }).catch(() => {});
      // The window is gone: the session no longer has a browsing context.
      await waitFor("the window to close", () => s.execute("return 1;").then(() => false, () => true));
      await s.close().catch(() => {});
    } finally {
      driver.stop();
    }
  });
});
