import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installSelectionGuard, resetTapMemory, startPointerDrag, type PointerDragOptions } from "./pointerDrag";

// jsdom has no PointerEvent constructor; a MouseEvent with a pointerId does.
function pointer(type: string, x: number, y: number, pointerId = 1) {
  const e = new MouseEvent(type, { clientX: x, clientY: y, bubbles: true, cancelable: true, button: 0 });
  Object.defineProperty(e, "pointerId", { value: pointerId });
  window.dispatchEvent(e);
}

let row: HTMLElement;
let cell: HTMLElement;
let otherCell: HTMLElement;
beforeEach(() => {
  resetTapMemory();
  row = document.createElement("div");
  row.dataset.rowPath = "/srv/app";
  cell = document.createElement("span");
  otherCell = document.createElement("span");
  row.append(cell, otherCell);
  document.body.appendChild(row);
});
afterEach(() => row.remove());

function gesture(over: Partial<PointerDragOptions> = {}, target: HTMLElement = cell) {
  const cb = {
    onStart: vi.fn(),
    onMove: vi.fn(),
    onDrop: vi.fn(),
    onTap: vi.fn(),
    onDoubleTap: vi.fn(),
    onCancel: vi.fn(),
    onEnd: vi.fn(),
    onLeaveWindow: vi.fn(),
  };
  const started = startPointerDrag({ press: { button: 0, pointerId: 1, clientX: 100, clientY: 100, target }, label: "app", ...cb, ...over });
  return { cb, started };
}

describe("pointer drag", () => {
  it.each([
    [5, 0, false],
    [3, 4, false],
    [6, 0, true],
    [0, -6, true],
  ])("a travel of (%i, %i) starts a drag: %s", (dx, dy, drag) => {
    const { cb } = gesture();
    pointer("pointermove", 100 + dx, 100 + dy);
    pointer("pointerup", 100 + dx, 100 + dy);
    expect(cb.onDrop).toHaveBeenCalledTimes(drag ? 1 : 0);
    expect(cb.onTap).toHaveBeenCalledTimes(drag ? 0 : 1);
    expect(cb.onEnd).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".kavrin-drag-ghost")).toBeNull();
    expect(document.body.classList.contains("kavrin-dragging")).toBe(false);
  });

  it("shows a ghost that follows the pointer while dragging", () => {
    const { cb } = gesture({ ghost: { kind: "folder", title: "app", count: 3 } });
    pointer("pointermove", 120, 100);
    const ghost = document.querySelector<HTMLElement>(".kavrin-drag-ghost")!;
    expect(ghost.textContent).toContain("app");
    expect(ghost.querySelector(".kavrin-drag-ghost-badge")?.textContent).toBe("3");
    expect(ghost.style.transform).toBe("translate(132px, 110px)");
    expect(cb.onMove).toHaveBeenCalledWith({ x: 120, y: 100 }, expect.anything());
    pointer("pointerup", 120, 100);
  });

  it("two taps on different cells of a row are a double tap, a third is single again", () => {
    const a = gesture({}, cell);
    pointer("pointerup", 100, 100);
    const b = gesture({}, otherCell);
    pointer("pointerup", 100, 100);
    const c = gesture({}, cell);
    pointer("pointerup", 100, 100);
    expect(a.cb.onTap).toHaveBeenCalledTimes(1);
    expect(b.cb.onDoubleTap).toHaveBeenCalledTimes(1);
    expect(b.cb.onTap).not.toHaveBeenCalled();
    expect(c.cb.onTap).toHaveBeenCalledTimes(1);
  });

  it("Escape drops nothing, cancels and still ends", () => {
    const { cb } = gesture();
    pointer("pointermove", 130, 100);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", cancelable: true }));
    pointer("pointerup", 130, 100);
    expect(cb.onCancel).toHaveBeenCalledTimes(1);
    expect(cb.onEnd).toHaveBeenCalledTimes(1);
    expect(cb.onDrop).not.toHaveBeenCalled();
    expect(cb.onTap).not.toHaveBeenCalled();
  });

  it("hands off once when the pointer leaves the window, then drops nothing", () => {
    const { cb } = gesture();
    pointer("pointermove", 130, 100);
    pointer("pointermove", -30, 100);
    pointer("pointermove", -40, 100);
    pointer("pointerup", -40, 100);
    expect(cb.onLeaveWindow).toHaveBeenCalledTimes(1);
    expect(cb.onDrop).not.toHaveBeenCalled();
  });

  it("ignores other pointers, secondary buttons and selectable targets", () => {
    const { cb } = gesture();
    pointer("pointermove", 200, 200, 2);
    pointer("pointerup", 200, 200, 2);
    expect(cb.onEnd).not.toHaveBeenCalled();
    pointer("pointerup", 100, 100);
    expect(startPointerDrag({ press: { button: 2, pointerId: 1, clientX: 0, clientY: 0, target: cell } })).toBe(false);
    const input = document.createElement("input");
    expect(startPointerDrag({ press: { button: 0, pointerId: 1, clientX: 0, clientY: 0, target: input } })).toBe(false);
  });
});

describe("the selection guard", () => {
  // A page with a field typed into (as a terminal's hidden input is), a focusable list with a row,
  // and a bare area.
  let page: HTMLElement;
  let field: HTMLTextAreaElement;
  let list: HTMLElement;
  let listRow: HTMLElement;
  let bare: HTMLElement;
  let uninstall: () => void;
  beforeEach(() => {
    page = document.createElement("div");
    page.innerHTML = `<textarea></textarea><div tabindex="0" data-list><div data-row><span>a.txt</span></div></div><div data-bare><span>footer</span></div>`;
    document.body.appendChild(page);
    field = page.querySelector("textarea")!;
    list = page.querySelector("[data-list]")!;
    listRow = page.querySelector("[data-row] span")!;
    bare = page.querySelector("[data-bare] span")!;
    uninstall = installSelectionGuard();
    field.focus();
  });
  afterEach(() => {
    uninstall();
    page.remove();
  });

  const press = (target: Element, button = 0) => {
    const e = new MouseEvent("mousedown", { bubbles: true, cancelable: true, button });
    target.dispatchEvent(e);
    return e;
  };

  it.each([
    ["a row of the list", () => listRow, () => list],
    ["the list's own empty part", () => list, () => list],
    ["an area with nothing focusable around it", () => bare, () => document.body],
  ])("a press on %s cancels the selection and moves the focus the way the page would", (_, target, focused) => {
    expect(press(target()).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(focused());
  });

  it("leaves presses on fields and secondary buttons to the page", () => {
    expect(press(field).defaultPrevented).toBe(false);
    expect(press(bare, 2).defaultPrevented).toBe(false);
    expect(document.activeElement).toBe(field);
  });
});
