// The one HTTP client of the cloud service. Requests go through the shell (the page itself may not
// reach the network); keys are converted both ways, the bearer token is attached, and an expired access
// token is refreshed once, shared by every request that meets it.

import { cloudService, hasBridge, type CloudMethod, type CloudResponse } from "@/lib/shell";
import { ApiRequestError, type ErrorDetails } from "./errors";
import { keysToCamel, keysToSnake } from "./keys";
import { parseCamelInSlices } from "./sliced";
import { span } from "@/lib/timeline";

export interface Tokens {
  access: string;
  refresh: string;
}

export interface RequestOptions {
  method?: CloudMethod;
  body?: unknown;
  query?: Record<string, string | number | boolean | null | undefined>;
  auth?: boolean;
  signal?: AbortSignal;
}

export type Transport = (method: CloudMethod, path: string, headers: Record<string, string>, body: string | null) => Promise<CloudResponse>;

export const NOT_CONFIGURED = "The cloud service is not configured in this build.";
export const CLOUD_HEALTH_PATH = "/api/v1/meta/health";

const STATUS_TEXT: Record<number, string> = {
  400: "Bad Request",
  401: "Unauthorized",
  403: "Forbidden",
  404: "Not Found",
  409: "Conflict",
  429: "Too Many Requests",
  500: "Internal Server Error",
  502: "Bad Gateway",
  503: "Service Unavailable",
  504: "Gateway Timeout",
};

const shellTransport: Transport = (method, path, headers, body) => {
  if (!hasBridge()) return Promise.reject(new Error(NOT_CONFIGURED));
  return cloudService.request(method, path, headers, body);
};

function aborted(signal?: AbortSignal): void {
  if (signal?.aborted) throw new DOMException("The request was cancelled.", "AbortError");
}

/** Reads an answer as the Part of the contract says: 204/205 nothing, JSON or an ApiRequestError. */
export function readAnswer<T>(res: CloudResponse): T {
  if (res.status === 204 || res.status === 205) return undefined as T;
  const text = res.body ?? "";
  let value: unknown = undefined;
  if (text !== "") {
    try {
      value = JSON.parse(text);
    } catch {
      const code = res.status === 401 ? "unauthenticated" : "unknown";
      throw new ApiRequestError(res.status, code, text.trim() || STATUS_TEXT[res.status] || "The server returned a response that is not JSON.");
    }
  }
  if (res.status < 200 || res.status > 299) {
    const err = value && typeof value === "object" ? (value as { error?: unknown }).error : undefined;
    if (err && typeof err === "object") {
      const e = err as { code?: unknown; message?: unknown; details?: unknown };
      throw new ApiRequestError(
        res.status,
        typeof e.code === "string" ? e.code : "unknown",
        typeof e.message === "string" && e.message ? e.message : STATUS_TEXT[res.status] || "Request failed.",
        e.details && typeof e.details === "object" ? (e.details as ErrorDetails) : undefined,
      );
    }
    throw new ApiRequestError(res.status, "unknown", STATUS_TEXT[res.status] || "Request failed.");
  }
  return keysToCamel(value) as T;
}

/** Answers larger than this are read in slices, so that no single stretch of the page's thread reads one. */
export const LARGE_ANSWER_CHARS = 256 * 1024;

/** readAnswer, with a large successful answer read in slices (sliced.ts); the value is the same. */
export async function readAnswerInSlices<T>(res: CloudResponse): Promise<T> {
  const ok = res.status >= 200 && res.status <= 299 && res.status !== 204 && res.status !== 205;
  if (!ok || (res.body?.length ?? 0) <= LARGE_ANSWER_CHARS) return readAnswer<T>(res);
  const t0 = performance.now();
  try {
    return (await parseCamelInSlices(res.body)) as T;
  } catch {
    return readAnswer<T>(res);
  } finally {
    span("kavrin.api.read", t0);
  }
}

/** How a refresh ended: new tokens, the service's refusal of the token, or no usable answer. */
export type RefreshOutcome = { kind: "renewed" } | { kind: "invalid" } | { kind: "unavailable"; error: unknown };
const RENEWED: RefreshOutcome = { kind: "renewed" };
const INVALID: RefreshOutcome = { kind: "invalid" };

export class ApiClient {
  private tokens: Tokens | null = null;
  private deviceId: string | null = null;
  private refreshing: Promise<RefreshOutcome> | null = null;
  // Counts the sign-ins and sign-outs: a request answered after one is never sent again with the
  // tokens of the session that came next (nor does it end that session).
  private session = 0;
  transport: Transport = shellTransport;
  /** The store hears every change of the tokens the client makes itself (refresh, expiry). */
  onTokens: (t: Tokens | null) => void = () => {};
  /** Runs after a failed refresh dropped the tokens. */
  onExpired: () => void = () => {};

  setTokens(t: Tokens | null): void {
    // A refresh hands its own tokens back through the store: the same session.
    if (t !== this.tokens && (t === null || this.tokens === null)) this.session++;
    this.tokens = t;
  }
  setDeviceId(id: string | null): void {
    this.deviceId = id;
  }
  getTokens(): Tokens | null {
    return this.tokens;
  }

  async request<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
    const sentWith = this.tokens?.access;
    const session = this.session;
    const first = await this.send(path, options);
    if (first.status !== 401 || options.auth === false || session !== this.session) return readAnswerInSlices<T>(first);
    // A refresh finished while this request was out: the new token is tried, not another refresh.
    const renewed = !!this.tokens?.access && this.tokens.access !== sentWith;
    const outcome: RefreshOutcome = renewed ? RENEWED : this.tokens?.refresh ? await this.refresh() : INVALID;
    // Another session began while the refresh ran: this request's session is over already, and the
    // next one's token is never lent to it.
    if (session !== this.session) return readAnswerInSlices<T>(first);
    if (outcome.kind === "renewed") return readAnswerInSlices<T>(await this.send(path, options));
    // The service could not be asked: the session stands, this request fails, the next one tries again.
    if (outcome.kind === "unavailable") throw outcome.error;
    // The first answer's error, raised after the session has been ended.
    let failure: unknown;
    try {
      readAnswer(first);
      failure = new ApiRequestError(401, "unauthenticated", "Unauthorized");
    } catch (e) {
      failure = e;
    }
    if (this.tokens) {
      this.tokens = null;
      this.session++;
      this.onTokens(null);
    }
    this.onExpired();
    throw failure;
  }

  private async send(path: string, o: RequestOptions): Promise<CloudResponse> {
    aborted(o.signal);
    const params = Object.entries(o.query ?? {})
      .filter(([, v]) => v !== undefined && v !== null)
      .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
    const url = params.length ? `${path}${path.includes("?") ? "&" : "?"}${params.join("&")}` : path;
    const headers: Record<string, string> = { Accept: "application/json" };
    const hasBody = o.body !== undefined;
    if (hasBody) headers["Content-Type"] = "application/json";
    if (o.auth !== false && this.tokens?.access) headers.Authorization = `Bearer ${this.tokens.access}`;
    const t0 = performance.now();
    const body = hasBody ? JSON.stringify(keysToSnake(o.body)) : null;
    span("kavrin.api.body", t0);
    const t1 = performance.now();
    const answer = this.transport(o.method ?? "GET", url, headers, body);
    span("kavrin.api.send", t1);
    const res = await answer;
    aborted(o.signal);
    return res;
  }

  /** One refresh at a time; whoever needs one meanwhile waits for the same outcome. */
  refresh(): Promise<RefreshOutcome> {
    if (!this.refreshing) {
      this.refreshing = this.doRefresh().finally(() => {
        this.refreshing = null;
      });
    }
    return this.refreshing;
  }

  private async doRefresh(): Promise<RefreshOutcome> {
    const held = this.tokens;
    const session = this.session;
    if (!held?.refresh) return INVALID;
    const body: Record<string, string> = { refresh: held.refresh };
    if (this.deviceId) body.device_id = this.deviceId;
    let res: CloudResponse;
    try {
      res = await this.transport("POST", "/api/v1/auth/refresh", { "Content-Type": "application/json", Accept: "application/json" }, JSON.stringify(body));
    } catch (error) {
      return { kind: "unavailable", error };
    }
    if (session !== this.session) return INVALID;
    // Only the service's word that the token is refused ends the session; a failing or overloaded
    // service (5xx, 408, 429) is asked again by the next request.
    if (res.status >= 400 && res.status < 500 && res.status !== 408 && res.status !== 429) return INVALID;
    type Renewal = { access?: unknown; refresh?: unknown };
    let v: Renewal | null = null;
    try {
      v = res.status >= 200 && res.status <= 299 ? (JSON.parse(res.body) as Renewal) : null;
    } catch {
      v = null;
    }
    if (!v || typeof v.access !== "string") {
      let error: unknown = new ApiRequestError(res.status, "unknown", "The server returned a response that is not JSON.");
      try {
        if (res.status < 200 || res.status > 299) readAnswer(res);
      } catch (e) {
        error = e;
      }
      return { kind: "unavailable", error };
    }
    // Someone else renewed the tokens of this session meanwhile (a password change): try with theirs.
    if (this.tokens !== held) return this.tokens ? RENEWED : INVALID;
    const next: Tokens = { access: v.access, refresh: typeof v.refresh === "string" ? v.refresh : held.refresh };
    this.tokens = next;
    this.onTokens(next);
    return RENEWED;
  }
}

export const api = new ApiClient();

/** Whether the service answers its health path within the time-out; never fails. */
export async function probeCloudHealth(transport: Transport = api.transport, timeoutMs = 5000): Promise<boolean> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<false>((resolve) => {
    timer = setTimeout(() => resolve(false), timeoutMs);
  });
  try {
    const probe = transport("GET", CLOUD_HEALTH_PATH, { Accept: "application/json", "Cache-Control": "no-cache", Pragma: "no-cache" }, null)
      .then((r) => r.status >= 200 && r.status <= 299)
      .catch(() => false);
    return await Promise.race([probe, timeout]);
  } finally {
    clearTimeout(timer);
  }
}
