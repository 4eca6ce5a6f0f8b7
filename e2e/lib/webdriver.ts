// A small W3C WebDriver client: just the calls the window tests use.
export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverError extends Error {
  constructor(
    readonly status: number,
    readonly error: string,
    message: string,
  ) {
    super(`${error}: ${message}`);
  }
}

async function request(base: string, method: string, path: string, body?: unknown): Promise<unknown> {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? undefined : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  const json = text ? JSON.parse(text) : {};
  if (!res.ok) {
    const v = json.value ?? {};
    throw new WebDriverError(res.status, String(v.error ?? res.status), String(v.message ?? text));
  }
  return json.value;
}

export interface Element {
  id: string;
}

export class Session {
  constructor(
    readonly base: string,
    readonly id: string,
  ) {}

  static async create(base: string, capabilities: Record<string, unknown>): Promise<Session> {
    const value = (await request(base, "POST", "/session", {
      capabilities: { alwaysMatch: capabilities },
    })) as { sessionId: string };
    return new Session(base, value.sessionId);
  }

  private call(method: string, path: string, body?: unknown): Promise<unknown> {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  /** Runs `script` as a function body in the page; `arguments` holds args. */
  execute<T = unknown>(script: string, ...args: unknown[]): Promise<T> {
    return this.call("POST", "/execute/sync", { script, args }) as Promise<T>;
  }

  /** Like execute, but the script ends by calling the callback `arguments[arguments.length - 1]`. */
  executeAsync<T = unknown>(script: string, ...args: unknown[]): Promise<T> {
    return this.call("POST", "/execute/async", { script, args }) as Promise<T>;
  }

  /** Awaits the promise the function body returns (in the page). */
  evaluate<T = unknown>(body: string, ...args: unknown[]): Promise<T> {
    const script = `const done = arguments[arguments.length - 1];
      const args = Array.prototype.slice.call(arguments, 0, -1);
      Promise.resolve().then(() => (async function () { ${body} }).apply(null, args))
        .then((value) => done({ ok: value === undefined ? null : value }),
              (err) => done({ err: err instanceof Error ? String(err) : err }));`;
    return this.executeAsync<{ ok?: T; err?: unknown }>(script, ...args).then((r) => {
      if (r && "err" in r) throw Object.assign(new Error("page promise rejected"), { value: r.err });
      return r.ok as T;
    });
  }

  /** Makes the frame element the context of later calls; null goes back to the top page. */
  switchToFrame(e: Element | null): Promise<unknown> {
    return this.call("POST", "/frame", { id: e === null ? null : { [ELEMENT]: e.id } });
  }

  url(): Promise<string> {
    return this.call("GET", "/url") as Promise<string>;
  }

  navigate(url: string): Promise<unknown> {
    return this.call("POST", "/url", { url });
  }

  async find(css: string): Promise<Element> {
    const v = (await this.call("POST", "/element", { using: "css selector", value: css })) as Record<string, string>;
    return { id: v[ELEMENT] };
  }

  async findAll(css: string): Promise<Element[]> {
    const v = (await this.call("POST", "/elements", { using: "css selector", value: css })) as Record<string, string>[];
    return v.map((e) => ({ id: e[ELEMENT] }));
  }

  text(e: Element): Promise<string> {
    return this.call("GET", `/element/${e.id}/text`) as Promise<string>;
  }

  click(e: Element): Promise<unknown> {
    return this.call("POST", `/element/${e.id}/click`, {});
  }

  /** Clicks from inside the page, for controls that show only on hover. */
  jsClick(e: Element): Promise<unknown> {
    return this.execute("arguments[0].click();", { [ELEMENT]: e.id });
  }

  clear(e: Element): Promise<unknown> {
    return this.call("POST", `/element/${e.id}/clear`, {});
  }

  /** The first element matching `css` whose text contains `text`, or null. */
  async findByText(css: string, text: string): Promise<Element | null> {
    const v = await this.execute<Record<string, string> | null>(
      "return [...document.querySelectorAll(arguments[0])].find((e) => (e.textContent || '').includes(arguments[1])) || null;",
      css,
      text,
    );
    return v ? { id: v[ELEMENT] } : null;
  }

  sendKeys(e: Element, text: string): Promise<unknown> {
    return this.call("POST", `/element/${e.id}/value`, { text });
  }

  /** One sequence of mouse actions (W3C pointer actions). */
  private mouse(actions: Record<string, unknown>[]): Promise<unknown> {
    return this.call("POST", "/actions", { actions: [{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions }] });
  }

  /** Moves the pointer over an element without pressing (notices stay while the pointer is over them). */
  hover(e: Element): Promise<unknown> {
    return this.mouse([{ type: "pointerMove", origin: { [ELEMENT]: e.id }, x: 0, y: 0 }]);
  }

  /** Presses and releases the right mouse button over an element (opens context menus). */
  contextClick(e: Element): Promise<unknown> {
    return this.mouse([
      { type: "pointerMove", origin: { [ELEMENT]: e.id }, x: 0, y: 0 },
      { type: "pointerDown", button: 2 },
      { type: "pointerUp", button: 2 },
    ]);
  }

  /**
   * Presses the left button over `from`, moves in small steps (past any drag threshold) onto `to`
   * and releases there: the page sees the pointer events a hand would make.
   */
  drag(from: Element, to: Element): Promise<unknown> {
    const steps = Array.from({ length: 4 }, () => ({ type: "pointerMove", origin: "pointer", x: 4, y: 4, duration: 50 }));
    return this.mouse([
      { type: "pointerMove", origin: { [ELEMENT]: from.id }, x: 0, y: 0 },
      { type: "pointerDown", button: 0 },
      ...steps,
      { type: "pointerMove", origin: { [ELEMENT]: to.id }, x: 0, y: 0, duration: 200 },
      { type: "pointerMove", origin: { [ELEMENT]: to.id }, x: 2, y: 2, duration: 50 },
      { type: "pointerUp", button: 0 },
    ]);
  }

  /** Presses keys in order and releases them in reverse (W3C actions), e.g. ["\uE009", "k"] for Ctrl+K. */
  async chord(keys: string[]): Promise<void> {
    const actions = [...keys.map((value) => ({ type: "keyDown", value })), ...[...keys].reverse().map((value) => ({ type: "keyUp", value }))];
    await this.call("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
    await this.call("DELETE", "/actions");
  }

  /** The window as a PNG. */
  async screenshot(): Promise<Buffer> {
    const b64 = (await this.call("GET", "/screenshot")) as string;
    return Buffer.from(b64, "base64");
  }

  windowRect(): Promise<{ x: number; y: number; width: number; height: number }> {
    return this.call("GET", "/window/rect") as Promise<{ x: number; y: number; width: number; height: number }>;
  }

  async close(): Promise<void> {
    await request(this.base, "DELETE", `/session/${this.id}`);
  }
}
