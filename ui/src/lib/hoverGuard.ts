// Tooltips follow the pointer's last move: WebKit takes a `title` from what it hit then, and a
// tooltip of ours closes when the pointer leaves its trigger. So when what is under a resting pointer
// changes (its row left the table, a dialog opened over it) the old tooltip stays drawn until the hand
// moves. While the pointer rests on an element with a tooltip, this watches the page; once that
// element is gone or no longer the one under the pointer, the shell moves the pointer again where it
// is, and the hover (and with it each tooltip) is taken from what is there now.

/** What carries a tooltip: a native one (`title`) or one of the widget kit's (`data-k-tip`). */
export const TIP_ANCHOR = "[title], [data-k-tip]";

export interface HoverGuardHooks {
  /** Moves the pointer again at the page's x, y, where it rests (the shell's `refresh_hover`). */
  refresh: (x: number, y: number) => void;
  /** The element drawn at a point of the page; `document.elementFromPoint` in the window. */
  elementAt?: (x: number, y: number) => Element | null;
}

/** Starts watching; answers the stop. */
export function installHoverGuard(hooks: HoverGuardHooks, doc: Document = document): () => void {
  const elementAt = hooks.elementAt ?? ((x: number, y: number) => doc.elementFromPoint(x, y));
  let anchor: Element | null = null;
  let x = 0;
  let y = 0;
  let buttons = 0;

  const check = () => {
    // A held button is a press or a drag: its own moves say where the pointer is.
    if (!anchor || buttons) return;
    const hit = anchor.isConnected ? elementAt(x, y) : null;
    if (hit && anchor.contains(hit)) return;
    track(null);
    hooks.refresh(x, y);
  };
  const observer = new MutationObserver(check);
  // Watching costs a hit test per change, so only while the pointer rests on an anchor.
  const track = (next: Element | null) => {
    if (next === anchor) return;
    if (!anchor && next) observer.observe(doc.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["class", "style", "hidden"] });
    if (anchor && !next) observer.disconnect();
    anchor = next;
  };

  const onOver = (e: MouseEvent) => {
    x = e.clientX;
    y = e.clientY;
    buttons = e.buttons;
    track(e.target instanceof Element ? e.target.closest(TIP_ANCHOR) : null);
  };
  const onMove = (e: MouseEvent) => {
    x = e.clientX;
    y = e.clientY;
    buttons = e.buttons;
  };
  const onButton = (e: MouseEvent) => {
    buttons = e.buttons;
  };
  const onLeave = (e: MouseEvent) => {
    if (!e.relatedTarget) track(null);
  };
  const opts = { capture: true, passive: true } as const;
  doc.addEventListener("mouseover", onOver, opts);
  doc.addEventListener("mousemove", onMove, opts);
  doc.addEventListener("mouseout", onLeave, opts);
  doc.addEventListener("mousedown", onButton, opts);
  doc.addEventListener("mouseup", onButton, opts);
  return () => {
    track(null);
    doc.removeEventListener("mouseover", onOver, opts);
    doc.removeEventListener("mousemove", onMove, opts);
    doc.removeEventListener("mouseout", onLeave, opts);
    doc.removeEventListener("mousedown", onButton, opts);
    doc.removeEventListener("mouseup", onButton, opts);
  };
}
