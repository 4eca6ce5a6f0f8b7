// The window as the X server sees it, for steps that must come from outside the page: finding the
// application's window and its process, and asking the window to close the way a window manager does
// (WM_DELETE_WINDOW). The display of e2e/run runs no window manager, so the request is sent here;
// a test of what a manager does with the window (move, resize, maximize) starts one of its own.
// Also real key presses and clicks, and the display's picture.
import { execFile, execFileSync, spawn } from "node:child_process";
import { promisify } from "node:util";
import { waitFor } from "./harness.js";
import type { Session } from "./webdriver.js";

const run = promisify(execFile);

// libX11 through ctypes: xdotool's windowclose destroys the window instead of asking it to close.
const DELETE_REQUEST = `
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]
d = x.XOpenDisplay(None)
if not d:
    sys.exit("no display")
win = int(sys.argv[1])
e = Event()
e.xclient.type = 33  # ClientMessage
e.xclient.window = win
e.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
e.xclient.format = 32
e.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
e.xclient.data[1] = 0  # CurrentTime
if not x.XSendEvent(d, win, 0, 0, ctypes.byref(e)):
    sys.exit("XSendEvent failed")
x.XFlush(d)
x.XCloseDisplay(d)
`;

// The windows drawn over the others without a window manager's say (override-redirect): GTK's
// tooltips and popups. Each as x, y, width, height.
const POPUPS = `
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
class Attrs(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(Attrs)]
d = x.XOpenDisplay(None)
if not d:
    sys.exit("no display")
root, parent = ctypes.c_ulong(), ctypes.c_ulong()
kids, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
x.XQueryTree(d, x.XDefaultRootWindow(d), ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids), ctypes.byref(n))
for i in range(n.value):
    a = Attrs()
    if x.XGetWindowAttributes(d, kids[i], ctypes.byref(a)) and a.map_state == 2 and a.override_redirect:
        print(a.x, a.y, a.width, a.height)
`;

export interface Popup {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The override-redirect windows shown now (a GTK tooltip is one), in screen coordinates. */
export async function shownPopups(): Promise<Popup[]> {
  const { stdout } = await run("python3", ["-c", POPUPS], { timeout: 10_000 });
  return stdout
    .trim()
    .split("\n")
    .filter(Boolean)
    .map((line) => {
      const [x, y, width, height] = line.split(" ").map(Number);
      return { x: x!, y: y!, width: width!, height: height! };
    });
}

/** The visible top-level window titled exactly `title`, and the process that owns it. */
export async function findWindow(title: string): Promise<{ id: number; pid: number }> {
  const { stdout } = await run("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`]);
  const ids = stdout.trim().split("\n").filter(Boolean);
  if (ids.length !== 1) throw new Error(`expected one window titled ${title}, found ${ids.length}`);
  const id = Number(ids[0]);
  const { stdout: pidText } = await run("xdotool", ["getwindowpid", String(id)]);
  return { id, pid: Number(pidText.trim()) };
}

/** Whether the X window still exists. */
export function windowExists(id: number): boolean {
  try {
    execFileSync("xwininfo", ["-id", String(id)], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

/** Asks the window to close, as a click on a window manager's close button does. */
export async function requestClose(id: number): Promise<void> {
  await run("python3", ["-c", DELETE_REQUEST, String(id)], { timeout: 10_000 });
}

export { descendants } from "./procfs.js";

// ---- input as a hand gives it ---------------------------------------------------------------------
// WebDriver's keys and clicks are made inside the web view; these go through the X server, so the
// window's own focus decides where they land, as it does for a user.

/** Gives the window the X input focus (the display runs no window manager to do it). */
export async function focusWindow(id: number): Promise<void> {
  await run("xdotool", ["windowfocus", "--sync", String(id)]);
}

/** Presses keys in order, each one named as xdotool names them: "ctrl+shift+t", "F5", "Return". */
export async function pressKeys(...keys: string[]): Promise<void> {
  await run("xdotool", ["key", "--clearmodifiers", "--delay", "80", ...keys]);
}

/** Types text key by key. */
export async function typeKeys(text: string): Promise<void> {
  await run("xdotool", ["type", "--clearmodifiers", "--delay", "40", text]);
}

/** Clicks the left button at a point of the screen. */
export async function clickAt(x: number, y: number): Promise<void> {
  await run("xdotool", ["mousemove", "--sync", String(Math.round(x)), String(Math.round(y)), "click", "1"]);
}

/** Where the page's top-left corner is on the screen: the X server moves the pointer, the page reports it. */
export async function pageOrigin(s: Session): Promise<{ x: number; y: number }> {
  await s.execute(`window.__kvPointer = null;
    window.addEventListener("pointermove", (e) => (window.__kvPointer = [e.clientX, e.clientY]), { capture: true, once: true });`);
  const at = { x: 400, y: 300 };
  await run("xdotool", ["mousemove", "--sync", String(at.x + 3), String(at.y + 3)]);
  await run("xdotool", ["mousemove", "--sync", String(at.x), String(at.y)]);
  const [cx, cy] = await waitFor("the page to see the pointer", () => s.execute<number[] | null>("return window.__kvPointer;"));
  return { x: at.x - cx, y: at.y - cy };
}


/** The window's place and size on the screen as the X server has them (its frame included). */
export async function geometry(id: number): Promise<{ x: number; y: number; width: number; height: number }> {
  const { stdout } = await run("xwininfo", ["-id", String(id)]);
  const field = (name: string) => {
    const m = new RegExp(`${name}:\\s*(-?\\d+)`).exec(stdout);
    if (!m) throw new Error(`xwininfo gave no ${name}:\n${stdout}`);
    return Number(m[1]);
  };
  return { x: field("Absolute upper-left X"), y: field("Absolute upper-left Y"), width: field("Width"), height: field("Height") };
}

/** Runs xdotool with `args` (pointer and key steps on the display, as a hand makes them). */
export async function xdotool(...args: string[]): Promise<string> {
  const { stdout } = await run("xdotool", args, { timeout: 20_000 });
  return stdout;
}

/**
 * A window manager on the display, for tests of what one does with the window (move, resize,
 * maximize); stopped by its pid. Openbox: a common EWMH manager without a compositor.
 */
export async function startWindowManager(): Promise<{ stop: () => void }> {
  try {
    execFileSync("sh", ["-c", "command -v openbox"], { stdio: "ignore" });
  } catch {
    throw new Error("openbox is missing (scripts/setup-deps installs it)");
  }
  const child = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
  const stop = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  };
  const deadline = Date.now() + 15_000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`openbox ended with ${child.exitCode}`);
    const { stdout } = await run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"]).catch(() => ({ stdout: "" }));
    if (stdout.includes("window id")) return { stop };
    await new Promise((r) => setTimeout(r, 100));
  }
  stop();
  throw new Error("openbox did not take the display");
}
