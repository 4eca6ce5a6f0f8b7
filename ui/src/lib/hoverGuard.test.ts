import { afterEach, describe, expect, it } from "vitest";
import { installHoverGuard } from "./hoverGuard";

// jsdom lays nothing out: the test says what is drawn under the pointer.
let under: Element | null = null;
let refreshes = 0;
let at: [number, number] | null = null;
let stop: () => void = () => {};

function page(html: string) {
  document.body.innerHTML = html;
  refreshes = 0;
  stop = installHoverGuard({
    refresh: (x, y) => {
      refreshes++;
      at = [x, y];
    },
    elementAt: () => under,
  });
}

function pointerOn(el: Element, buttons = 0) {
  under = el;
  el.dispatchEvent(new MouseEvent("mouseover", { bubbles: true, clientX: 10, clientY: 12, buttons }));
}

const settle = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  stop();
  document.body.innerHTML = "";
  under = null;
});

describe("the hover guard", () => {
  const cases: { name: string; change: () => void; refreshed: number }[] = [
    { name: "its row leaves the table", change: () => document.getElementById("row")!.remove(), refreshed: 1 },
    {
      name: "a dialog opens over it",
      change: () => {
        const dialog = document.createElement("div");
        document.body.append(dialog);
        under = dialog;
      },
      refreshed: 1,
    },
    { name: "its own text changes", change: () => void (document.getElementById("icon")!.textContent = "!"), refreshed: 0 },
    { name: "another part of the page changes", change: () => void document.getElementById("log")!.append("line"), refreshed: 0 },
  ];
  for (const c of cases) {
    it(`with the pointer resting on a tooltip's anchor, moves the pointer again once when ${c.name}: ${c.refreshed}`, async () => {
      page('<div id="row"><button id="kill" title="SIGTERM"><span id="icon">x</span></button></div><pre id="log"></pre>');
      pointerOn(document.getElementById("icon")!);
      c.change();
      await settle();
      expect(refreshes).toBe(c.refreshed);
      if (c.refreshed) expect(at).toEqual([10, 12]); // where the page last saw the pointer
      // Nothing more once the pointer is off the anchor.
      document.body.append(document.createElement("p"));
      await settle();
      expect(refreshes).toBe(c.refreshed);
    });
  }

  it("watches nothing while the pointer rests where no tooltip is", async () => {
    page('<div id="row"><button title="SIGTERM">x</button></div><p id="plain">text</p>');
    pointerOn(document.getElementById("plain")!);
    document.getElementById("row")!.remove();
    await settle();
    expect(refreshes).toBe(0);
  });

  it("leaves a press or a drag alone: its own moves say where the pointer is", async () => {
    page('<div id="row"><button id="kill" title="SIGTERM">x</button></div>');
    pointerOn(document.getElementById("kill")!, 1);
    document.getElementById("row")!.remove();
    await settle();
    expect(refreshes).toBe(0);
  });

  it("takes the widget kit's tooltips as anchors too", async () => {
    page('<button id="tip" data-k-tip="">i</button>');
    pointerOn(document.getElementById("tip")!);
    document.getElementById("tip")!.remove();
    await settle();
    expect(refreshes).toBe(1);
  });
});
