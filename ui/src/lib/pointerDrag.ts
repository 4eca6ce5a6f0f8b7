// Pointer-driven drag and drop. The web view's own drag and text selection
// fight each other, so the interface owns the gesture: a selection guard keeps
// selection to the places where it makes sense, and startPointerDrag runs one
// drag (or tap) from a pointer press.

export const DRAG_THRESHOLD = 6;
export const LEAVE_MARGIN = 20;
export const DOUBLE_TAP_MS = 400;

export const SELECTABLE =
  'input, textarea, select, [contenteditable=""], [contenteditable="true"], [data-selectable], pre, code, .xterm, .cm-editor';
const DRAG_REGION = '.drag-region, [data-kavrin-drag-region]';
const SEPARATOR = '[role="separator"], [data-separator], [data-panel-resize-handle-id]';
export const NATIVE_MOUSE = `${SELECTABLE}, ${DRAG_REGION}, ${SEPARATOR}`;
export const INTERACTIVE =
  'a[href], button, input, textarea, select, option, label, summary, [role="button"], [role="tab"], [role="menuitem"], [role="menuitemcheckbox"], [role="menuitemradio"], [role="option"], [role="switch"], [role="slider"], [role="checkbox"], [role="radio"], [role="combobox"], [role="listbox"], [role="menu"], [role="link"]';

export interface Point {
  x: number;
  y: number;
}

export interface DragGhost {
  kind: "file" | "folder" | "items" | "server";
  title: string;
  subtitle?: string;
  count?: number;
}

export function eventElement(target: EventTarget | null): Element | null {
  if (!target) return null;
  if (target instanceof Element) return target;
  if (target instanceof Node && target.nodeType === Node.TEXT_NODE) return target.parentElement;
  return null;
}

function inside(target: EventTarget | null, selector: string): boolean {
  const el = eventElement(target);
  return !!el && el.closest(selector) !== null;
}

export const isSelectableTarget = (t: EventTarget | null) => inside(t, SELECTABLE);
export const allowsNativeMouse = (t: EventTarget | null) => inside(t, NATIVE_MOUSE);
export const allowsInteractiveMouse = (t: EventTarget | null) => inside(t, NATIVE_MOUSE) || inside(t, INTERACTIVE);

export function isDragChrome(node: EventTarget | null): boolean {
  return inside(node, ".kavrin-drag-ghost, .kavrin-drag-lift, [data-dragging]");
}

export function movedPastThreshold(start: Point, current: Point, threshold = DRAG_THRESHOLD): boolean {
  const dx = current.x - start.x;
  const dy = current.y - start.y;
  return dx * dx + dy * dy >= threshold * threshold;
}

export function isOutsideWindow(p: Point, margin = LEAVE_MARGIN): boolean {
  return p.x < -margin || p.y < -margin || p.x > window.innerWidth + margin || p.y > window.innerHeight + margin;
}

// In flight: the one drop target shown under the pointer.
let highlighted: Element | null = null;

export function setDropHighlight(el: Element | null): void {
  if (highlighted === el) return;
  highlighted?.classList.remove("kavrin-drop-over");
  highlighted = el;
  el?.classList.add("kavrin-drop-over");
}

export function clearDropHighlight(): void {
  setDropHighlight(null);
}

/** The focus a press on `el` gives: its nearest focusable container, else none (the page's body). */
function moveFocusFor(el: Element | null, doc: Document): void {
  const holder = el?.closest<HTMLElement>("[tabindex]");
  if (holder) {
    if (doc.activeElement !== holder) holder.focus({ preventScroll: true });
  } else if (doc.activeElement instanceof HTMLElement && doc.activeElement !== doc.body) {
    doc.activeElement.blur();
  }
}

export function installSelectionGuard(doc: Document = document): () => void {
  const onSelectStart = (e: Event) => {
    if (!isSelectableTarget(e.target)) e.preventDefault();
  };
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    if (allowsInteractiveMouse(e.target)) return;
    e.preventDefault();
    doc.getSelection()?.removeAllRanges();
    // Cancelling the press cancels its move of the focus too, which would leave the keys with the
    // last field or terminal typed into; the move is made here instead, as the page would make it.
    moveFocusFor(eventElement(e.target), doc);
  };
  doc.addEventListener("selectstart", onSelectStart, true);
  doc.addEventListener("mousedown", onMouseDown, true);
  return () => {
    doc.removeEventListener("selectstart", onSelectStart, true);
    doc.removeEventListener("mousedown", onMouseDown, true);
  };
}

export interface PointerPress {
  button: number;
  pointerId: number;
  clientX: number;
  clientY: number;
  target: EventTarget | null;
}

export interface PointerDragOptions {
  press: PointerPress;
  sourceRow?: HTMLElement | null;
  label?: string;
  ghost?: DragGhost;
  ignore?: boolean;
  tapOnly?: boolean;
  onStart?: (p: Point) => void;
  onMove?: (p: Point, e: PointerEvent) => void;
  onLeaveWindow?: (p: Point) => void;
  onDrop?: (p: Point, e: PointerEvent) => void;
  onTap?: (e: PointerEvent) => void;
  onDoubleTap?: (e: PointerEvent) => void;
  onCancel?: () => void;
  onEnd?: () => void;
}

// The last tap, to tell a double tap; a pointer has one at a time.
let lastTap: { at: number; identity: Element | null } = { at: 0, identity: null };

/** Forgets the last tap; tests start from a clean page. */
export function resetTapMemory(): void {
  lastTap = { at: 0, identity: null };
}

function tapIdentity(target: EventTarget | null): Element | null {
  const el = eventElement(target);
  if (!el) return null;
  return el.closest('[data-row-path], [data-parent-row], [role="button"]') ?? el;
}

const GHOST_ICONS: Record<DragGhost["kind"], string> = {
  file: "📄",
  folder: "📁",
  items: "🗂",
  server: "🖥",
};

function buildGhost(opts: PointerDragOptions, start: Point): { el: HTMLElement; offset: Point } {
  const count = opts.ghost?.count ?? 0;
  if (opts.sourceRow) {
    const rect = opts.sourceRow.getBoundingClientRect();
    const box = document.createElement("div");
    box.className = "kavrin-drag-lift";
    box.style.width = `${Math.max(rect.width, 48)}px`;
    box.style.height = `${Math.max(rect.height, 28)}px`;
    const clone = opts.sourceRow.cloneNode(true) as HTMLElement;
    clone.removeAttribute("data-row-path");
    clone.removeAttribute("data-drop-target");
    clone.removeAttribute("data-dragging");
    clone.style.opacity = "1";
    clone.style.pointerEvents = "none";
    clone.style.width = "100%";
    box.appendChild(clone);
    if (count > 1) box.appendChild(badge(count));
    return { el: box, offset: { x: rect.left - start.x, y: rect.top - start.y } };
  }
  const card = document.createElement("div");
  card.className = "kavrin-drag-ghost";
  const icon = document.createElement("span");
  icon.className = "kavrin-drag-ghost-icon";
  icon.textContent = GHOST_ICONS[opts.ghost?.kind ?? "items"];
  const text = document.createElement("span");
  text.className = "kavrin-drag-ghost-text";
  const title = document.createElement("span");
  title.className = "kavrin-drag-ghost-title";
  title.textContent = opts.ghost?.title ?? opts.label ?? "";
  text.appendChild(title);
  if (opts.ghost?.subtitle) {
    const sub = document.createElement("span");
    sub.className = "kavrin-drag-ghost-sub";
    sub.textContent = opts.ghost.subtitle;
    text.appendChild(sub);
  }
  card.append(icon, text);
  if (count > 1) card.appendChild(badge(count));
  return { el: card, offset: { x: 12, y: 10 } };
}

function badge(count: number): HTMLElement {
  const b = document.createElement("span");
  b.className = "kavrin-drag-ghost-badge";
  b.textContent = String(count);
  return b;
}

/** Runs one gesture from a press; answers false when nothing was started. */
export function startPointerDrag(opts: PointerDragOptions): boolean {
  const { press } = opts;
  if (press.button !== 0 || opts.ignore || isSelectableTarget(press.target)) return false;

  const start: Point = { x: press.clientX, y: press.clientY };
  const captured = eventElement(press.target);
  try {
    (captured as HTMLElement | null)?.setPointerCapture?.(press.pointerId);
  } catch {
    /* capture is a nicety */
  }

  let dragging = false;
  let handedOff = false;
  let ghost: { el: HTMLElement; offset: Point } | null = null;

  const place = (p: Point) => {
    if (ghost) ghost.el.style.transform = `translate(${p.x + ghost.offset.x}px, ${p.y + ghost.offset.y}px)`;
  };

  const cleanup = () => {
    window.removeEventListener("pointermove", onMove, true);
    window.removeEventListener("pointerup", onUp, true);
    window.removeEventListener("pointercancel", onUp, true);
    window.removeEventListener("keydown", onKey, true);
    try {
      (captured as HTMLElement | null)?.releasePointerCapture?.(press.pointerId);
    } catch {
      /* already released */
    }
    ghost?.el.remove();
    ghost = null;
    document.body.classList.remove("kavrin-dragging");
    clearDropHighlight();
  };

  const onMove = (e: PointerEvent) => {
    if (e.pointerId !== press.pointerId) return;
    e.preventDefault();
    const p = { x: e.clientX, y: e.clientY };
    if (!dragging) {
      if (opts.tapOnly || !movedPastThreshold(start, p)) return;
      dragging = true;
      document.body.classList.add("kavrin-dragging");
      document.getSelection()?.removeAllRanges();
      ghost = buildGhost(opts, start);
      document.body.appendChild(ghost.el);
      place(start);
      opts.onStart?.(start);
    }
    if (handedOff) return;
    if (opts.onLeaveWindow && isOutsideWindow(p)) {
      handedOff = true;
      if (ghost) ghost.el.style.visibility = "hidden";
      clearDropHighlight();
      opts.onLeaveWindow(p);
      return;
    }
    place(p);
    opts.onMove?.(p, e);
  };

  const onUp = (e: PointerEvent) => {
    if (e.pointerId !== press.pointerId) return;
    const wasDragging = dragging;
    cleanup();
    if (wasDragging) {
      if (!handedOff && e.type === "pointerup") opts.onDrop?.({ x: e.clientX, y: e.clientY }, e);
    } else if (e.type === "pointerup") {
      const identity = tapIdentity(press.target);
      const now = Date.now();
      if (opts.onDoubleTap && identity && identity === lastTap.identity && now - lastTap.at < DOUBLE_TAP_MS) {
        lastTap = { at: 0, identity };
        opts.onDoubleTap(e);
      } else {
        lastTap = { at: now, identity };
        opts.onTap?.(e);
      }
    }
    opts.onEnd?.();
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    cleanup();
    opts.onCancel?.();
    opts.onEnd?.();
  };

  window.addEventListener("pointermove", onMove, true);
  window.addEventListener("pointerup", onUp, true);
  window.addEventListener("pointercancel", onUp, true);
  window.addEventListener("keydown", onKey, true);
  return true;
}
