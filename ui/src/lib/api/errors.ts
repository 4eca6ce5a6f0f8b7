// The error of every failed cloud request, and the classification every cloud feature uses.

export type ErrorDetails = Record<string, string[]>;

export class ApiRequestError extends Error {
  readonly status: number;
  readonly code: string;
  readonly details?: ErrorDetails;
  constructor(status: number, code: string, message: string, details?: ErrorDetails) {
    super(message);
    this.name = "ApiRequestError";
    this.status = status;
    this.code = code;
    this.details = details;
  }
}

const messageOf = (e: unknown): string =>
  e instanceof Error ? e.message : typeof e === "string" ? e : typeof e === "object" && e && "message" in e ? String((e as { message: unknown }).message) : "";

export const isUnauthenticatedError = (e: unknown): boolean =>
  e instanceof ApiRequestError && (e.status === 401 || e.code === "unauthenticated");

export const isNotFoundError = (e: unknown): boolean => e instanceof ApiRequestError && (e.status === 404 || e.code === "not_found");

const REFRESH_WORDS = ["invalid", "expired", "blacklisted", "does not belong", "token is invalid", "token_not_valid"];
function refreshHint(text: string): boolean {
  const t = text.toLowerCase();
  return t.includes("refresh") && REFRESH_WORDS.some((w) => t.includes(w));
}

export function isInvalidRefreshError(e: unknown): boolean {
  if (refreshHint(messageOf(e))) return true;
  if (!(e instanceof ApiRequestError)) return false;
  const list = e.details?.refresh;
  return Array.isArray(list) && list.some((m) => refreshHint(String(m)));
}

export const isAuthSessionError = (e: unknown): boolean => isUnauthenticatedError(e) || isInvalidRefreshError(e);

const OFFLINE_WORDS = [
  "failed to fetch",
  "networkerror",
  "network error",
  "load failed",
  "fetch failed",
  "error sending request",
  "err_network",
  "err_internet",
  "err_connection",
  "err_name_not_resolved",
  "err_timed_out",
  "connection refused",
  "connection reset",
  "network is unreachable",
  "could not connect",
  "the internet connection appears to be offline",
];

export function isConnectivityFailure(e: unknown): boolean {
  if (e instanceof ApiRequestError) {
    if (e.status === 502 || e.status === 503 || e.status === 504) return true;
  } else if (e instanceof TypeError) {
    return true;
  }
  const t = messageOf(e).toLowerCase();
  return OFFLINE_WORDS.some((w) => t.includes(w));
}

/** The text a failure shows: its message, else a generic one. */
export const errorText = (e: unknown): string => messageOf(e) || "Request failed.";
