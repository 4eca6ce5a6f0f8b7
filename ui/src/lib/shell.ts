// The one module that touches the native shell's bridge object. Everything the
// interface needs from the desktop shell (commands, events, plugin services)
// goes through here; ui/SHELL-CONTRACT.md lists the exact calls.

/** A handler may answer a promise; the shell then treats the event as handled once it settles. */
export type EventHandler<T = unknown> = (payload: T) => void | PromiseLike<unknown>;
export type Unlisten = () => void;

export interface KavrinBridge {
  invoke(cmd: string, args: object): Promise<unknown>;
  /** Installed by the interface; the shell calls it to deliver an event. */
  __emit?: (event: string, payload: unknown) => void | Promise<void>;
}

declare global {
  interface Window {
    __KAVRIN__?: KavrinBridge;
  }
}

function bridge(): KavrinBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__KAVRIN__;
}

/** True when the native shell injected its bridge (decided by its presence). */
export function hasBridge(): boolean {
  const b = bridge();
  return !!b && typeof b.invoke === "function";
}

/**
 * Calls a command of the core or of a shell plugin. Outside the shell every
 * call rejects with a plain text, as the core would for an unknown command.
 */
export function invoke<T = unknown>(cmd: string, args: object = {}): Promise<T> {
  const b = bridge();
  if (!b || typeof b.invoke !== "function") {
    return Promise.reject(`${cmd} is not available outside the desktop shell.`);
  }
  try {
    return b.invoke(cmd, args) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

// ---- events ---------------------------------------------------------------

// The bridge's event listeners; each is removed by the function its subscription returns.
const listeners = new Map<string, Set<EventHandler>>();

/**
 * Routes one event to its handlers; a throwing handler never stops the others. When handlers answer
 * promises, the answer is a promise that settles once they all have (terminal output uses this to
 * tell the shell when the emulator has taken a chunk).
 */
export function emit(event: string, payload: unknown): Promise<void> | undefined {
  const set = listeners.get(event);
  if (!set) return undefined;
  let waits: PromiseLike<unknown>[] | null = null;
  for (const handler of [...set]) {
    try {
      const r = handler(payload);
      if (r && typeof (r as PromiseLike<unknown>).then === "function") (waits ??= []).push(r as PromiseLike<unknown>);
    } catch (err) {
      console.error(`handler of ${event} failed`, err);
    }
  }
  return waits ? Promise.all(waits).then(() => undefined, () => undefined) : undefined;
}

export function listen<T>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const h = handler as EventHandler;
  set.add(h);
  return Promise.resolve(() => {
    listeners.get(event)?.delete(h);
  });
}

export function listenerCount(event: string): number {
  return listeners.get(event)?.size ?? 0;
}

/** Makes the bridge deliver events into the registry above. Idempotent. */
export function installEventSink(): void {
  const b = bridge();
  if (b) b.__emit = emit;
}

installEventSink();

// ---- plugin services ------------------------------------------------------

export const STORE_FILE = "kavrin.json";
const STORE_AUTOSAVE_MS = 250;

/** Values longer than this go to the store in parts of this size (plugin:store|set_part). */
export const STORE_PART_CHARS = 128 * 1024;
let storeWrites = 0;

// A cache: the store resource is opened once.
let storeRid: Promise<number> | null = null;

/** Opens kavrin.json once; a failure is kept, so every later call fails too. */
function storeHandle(): Promise<number> {
  if (!storeRid) {
    storeRid = invoke<number>("plugin:store|load", { path: STORE_FILE, autoSave: STORE_AUTOSAVE_MS });
  }
  return storeRid;
}

export const kvStore = {
  async get(key: string): Promise<string | null> {
    const rid = await storeHandle();
    const value = await invoke<unknown>("plugin:store|get", { rid, key });
    if (value === null || value === undefined) return null;
    // Values are written as text; anything else found under a key is handed on
    // as JSON text so the store can judge it, rather than being taken for a
    // missing key and overwritten.
    return typeof value === "string" ? value : JSON.stringify(value);
  },
  async set(key: string, value: string): Promise<void> {
    const rid = await storeHandle();
    if (value.length <= STORE_PART_CHARS) {
      await invoke("plugin:store|set", { rid, key, value });
      return;
    }
    // A message is serialised whole on the page's thread, and one of megabytes (a large inventory)
    // took hundreds of milliseconds of copying; parts of 128 Ki characters take a few each. The shell
    // sets the value once the last part is in.
    const write = ++storeWrites;
    for (let at = 0; at < value.length; at += STORE_PART_CHARS) {
      const last = at + STORE_PART_CHARS >= value.length;
      await invoke("plugin:store|set_part", { rid, key, write, part: value.slice(at, at + STORE_PART_CHARS), last });
    }
  },
  async delete(key: string): Promise<void> {
    const rid = await storeHandle();
    await invoke("plugin:store|delete", { rid, key });
  },
};

export function osPlatform(): Promise<string> {
  return invoke<string>("plugin:os|platform", {});
}

export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version", {});
}

export function openUrl(url: string): Promise<void> {
  return invoke<void>("plugin:opener|open_url", { url });
}

export const notification = {
  isPermissionGranted: () => invoke<boolean>("plugin:notification|is_permission_granted", {}),
  requestPermission: () =>
    invoke<"granted" | "denied" | "default">("plugin:notification|request_permission", {}),
  notify: (title: string, body?: string) => invoke<void>("plugin:notification|notify", { title, body: body ?? null }),
};

export const processService = {
  relaunch: () => invoke<void>("plugin:process|restart", {}),
};

export const windowService = {
  close: () => invoke<void>("plugin:window|close", { label: "main" }),
  destroy: () => invoke<void>("plugin:window|destroy", { label: "main" }),
  minimize: () => invoke<void>("plugin:window|minimize", { label: "main" }),
  toggleMaximize: () => invoke<void>("plugin:window|toggle_maximize", { label: "main" }),
  startDragging: () => invoke<void>("plugin:window|start_dragging", { label: "main" }),
  /** While on, a close request is delivered as "window://close-requested" instead of closing. */
  setCloseGuard: (enabled: boolean) => invoke<void>("plugin:window|set_close_guard", { label: "main", enabled }),
  onCloseRequested: (handler: () => void) => listen<unknown>("window://close-requested", () => handler()),
  /** Device pixels per CSS pixel of the window. */
  scaleFactor: () => invoke<number>("plugin:window|scale_factor", { label: "main" }),
  /** Moves the pointer again at x, y (where the page last saw it), so the hover and the tooltip follow what is under it now. */
  refreshHover: (x: number, y: number) => invoke<void>("plugin:window|refresh_hover", { label: "main", x, y }),
  /** Tells the shell the page took the close request; without it the shell closes the window itself. */
  ackCloseRequest: () => invoke<void>("plugin:window|ack_close_request", { label: "main" }),
};

/** Files dragged in from the desktop, as the shell reports them (positions in device pixels). */
export interface FileDropEvent {
  paths: string[];
  position: { x: number; y: number };
}

export const fileDrops = {
  onEnter: (h: EventHandler<FileDropEvent>) => listen<FileDropEvent>("window://drag-enter", h),
  onDrop: (h: EventHandler<FileDropEvent>) => listen<FileDropEvent>("window://drag-drop", h),
  onLeave: (h: EventHandler<null>) => listen<null>("window://drag-leave", h),
};

/** Shows a local item in the system's file manager. */
export function revealItem(path: string): Promise<void> {
  return invoke<void>("plugin:opener|reveal_item_in_dir", { paths: [path] });
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: FileFilter[];
  /** Lists hidden files too (a chooser that starts in ~/.ssh). */
  showHidden?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: FileFilter[];
}

/** The file-save dialog: the chosen path, or null when cancelled. */
export function saveFileDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", {
    title: options.title ?? null,
    defaultPath: options.defaultPath ?? null,
    filters: options.filters ?? [],
  });
}

/** The file-open dialog: the chosen path(s), or null when cancelled. */
export function openFileDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", {
    title: options.title ?? null,
    directory: options.directory ?? false,
    multiple: options.multiple ?? false,
    defaultPath: options.defaultPath ?? null,
    filters: options.filters ?? [],
    showHidden: options.showHidden ?? false,
  });
}

// ---- updater and cloud services ----------------------------------------------

/** An update the shell's updater found: `rid` names it for the download. */
export interface UpdateRecord {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

export type UpdateProgress =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data: null };

export const UPDATER_PROGRESS_EVENT = "updater://progress";

export const updaterService = {
  /** Answers the newer release, or null when there is none (or no release server is configured). */
  check: (timeoutMs: number, headers: Record<string, string>) =>
    invoke<UpdateRecord | null>("plugin:updater|check", { timeout: timeoutMs, headers }),
  /** Downloads, verifies and installs the update; progress arrives as events for its rid. */
  async downloadAndInstall(rid: number, onEvent: (e: UpdateProgress) => void): Promise<void> {
    const stop = await listen<{ rid: number } & UpdateProgress>(UPDATER_PROGRESS_EVENT, (p) => {
      if (p && p.rid === rid) onEvent(p);
    });
    try {
      await invoke<void>("plugin:updater|download_and_install", { rid });
    } finally {
      stop();
    }
  },
};

export interface CloudResponse {
  status: number;
  body: string;
}

export type CloudMethod = "GET" | "POST" | "PUT" | "PATCH" | "DELETE";

/** Requests to the vendor's cloud service, through the shell (the only origin it will talk to). */
export const cloudService = {
  /** The configured base address; empty when this build has no cloud service. */
  config: () => invoke<{ baseUrl: string; cataloguePublicKey?: string }>("plugin:cloud|config", {}),
  request: (method: CloudMethod, path: string, headers: Record<string, string>, body: string | null) =>
    invoke<CloudResponse>("plugin:cloud|request", { method, path, headers, body }),
};

export function osArch(): Promise<string> {
  return invoke<string>("plugin:os|arch", {});
}
