// Reports of failures the interface did not expect, sent to the cloud
// service one at a time. Expected failures (cancellations, lost connectivity,
// a locked vault, an expired sign-in) never leave the window, a repeat of the
// same failure from the same place is sent once a minute, and reporting never
// fails on its own account.

import { toast } from "sonner";
import { errorMessage } from "@/lib/ipc";
import { currentPlatform } from "@/lib/platform";
import { apiUrlSetting, appVersion } from "@/lib/product";
import { cloudService, hasBridge } from "@/lib/shell";
import { useAuthStore } from "@/features/account/persisted";

export const MAX_QUEUED_REPORTS = 20;
export const REPEAT_WINDOW_MS = 60_000;
export const MAX_MESSAGE_CHARS = 4000;
export const MAX_STACK_CHARS = 16000;
export const ERRORS_PATH = "/api/v1/audit/errors";
/** The source label of render errors caught by the error screen. */
export const RENDER_SOURCE = "render";

const EXPECTED = [
  "cancelled",
  "canceled",
  "abort",
  "the vault is locked",
  "resizeobserver",
  "script error",
  "failed to fetch",
  "load failed",
  "networkerror",
  "unauthenticated",
];

export interface QueuedReport {
  message: string;
  stack: string;
  source: string;
}

/** The wire record, in the cloud's snake_case. */
export interface ErrorReportBody {
  message: string;
  stack: string;
  context: { source: string };
  app_version: string;
  platform: string;
}

export type ReportSender = (body: ErrorReportBody, bearer: string | null) => Promise<void>;

/** Posts through the shell to the configured cloud service; nothing is sent when the build has none. */
const shellSender: ReportSender = async (body, bearer) => {
  if (!hasBridge()) return;
  const base = await apiUrlSetting();
  if (!base) return;
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  if (bearer) headers.Authorization = `Bearer ${bearer}`;
  await cloudService.request("POST", ERRORS_PATH, headers, JSON.stringify(body));
};

const queue: QueuedReport[] = [];
// The page's one report queue and its rate limit; sender and clock are replaced in tests.
const lastFiled = new Map<string, number>();
let uploading = false;
let sender: ReportSender = shellSender;
let now: () => number = () => Date.now();

export function isExpectedFailure(message: string): boolean {
  const m = message.toLowerCase();
  return EXPECTED.some((e) => m.includes(e));
}

function stackOf(error: unknown): string {
  return error instanceof Error && typeof error.stack === "string" ? error.stack.slice(0, MAX_STACK_CHARS) : "";
}

/** Files a report (subject to the filter); `stack` overrides the error's own stack text. */
function file(error: unknown, source: string, stack?: string): void {
  try {
    const message = errorMessage(error);
    if (!message.trim() || isExpectedFailure(message)) return;
    const key = `${source}:${message}`;
    const t = now();
    const last = lastFiled.get(key);
    if (last !== undefined && t - last < REPEAT_WINDOW_MS) return;
    lastFiled.set(key, t);
    queue.push({ message, stack: (stack ?? stackOf(error)).slice(0, MAX_STACK_CHARS), source });
    if (queue.length > MAX_QUEUED_REPORTS) queue.splice(0, queue.length - MAX_QUEUED_REPORTS);
    if (!uploading) void upload();
  } catch {
    // reporting never raises a failure of its own
  }
}

async function upload(): Promise<void> {
  uploading = true;
  try {
    for (let r = queue.shift(); r; r = queue.shift()) {
      const version = await appVersion().catch(() => "dev");
      const body: ErrorReportBody = {
        message: r.message.slice(0, MAX_MESSAGE_CHARS),
        stack: r.stack,
        context: { source: r.source },
        app_version: version,
        platform: currentPlatform(),
      };
      try {
        await sender(body, useAuthStore.getState().tokens?.access ?? null);
      } catch {
        // a failed post is dropped, without retry and without a message
      }
    }
  } finally {
    uploading = false;
  }
}

export function reportUnexpectedError(error: unknown, source: string): void {
  file(error, source);
}

export const offerErrorReport = reportUnexpectedError;

/** Files the render error with the chain of views it happened in. */
export function reportRenderError(error: unknown, componentStack: string): void {
  file(error, RENDER_SOURCE, `${stackOf(error)}\n${componentStack}`);
}

export function showUnexpectedError(error: unknown, source: string, title?: string): void {
  reportUnexpectedError(error, source);
  const message = errorMessage(error);
  if (title) toast.error(title, { description: message });
  else toast.error(message);
}

// The global error handlers are installed once.
let installed = false;

/** The two window-wide listeners; installed once at boot. */
export function installErrorReporting(): void {
  if (installed) return;
  installed = true;
  window.addEventListener("error", (e: ErrorEvent) => {
    file(e.error ?? e.message, "window.onerror");
  });
  window.addEventListener("unhandledrejection", (e: PromiseRejectionEvent) => {
    file(e.reason, "unhandledrejection");
  });
}

/** For tests: a sender and a clock, and an empty queue and repeat map. */
export function setReportingForTests(options: { sender?: ReportSender; now?: () => number }): void {
  sender = options.sender ?? shellSender;
  now = options.now ?? (() => Date.now());
  queue.length = 0;
  lastFiled.clear();
  uploading = false;
}

/** Resolves once the upload loop has emptied the queue. */
export async function flushReportsForTests(): Promise<void> {
  for (let i = 0; i < 1000 && (uploading || queue.length); i++) await new Promise((r) => setTimeout(r, 0));
}
