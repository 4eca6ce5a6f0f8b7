// A stand-in for sonner that records each notice. Tests of code that only raises notices opt in with
// vi.mock("sonner", () => import("@/test/toastMock")); tests that render the real toaster keep it.
import { vi } from "vitest";

export const toasts: [kind: string, text: string, options?: unknown][] = [];

const recorder = (kind: string) =>
  vi.fn((text: string, options?: unknown) => {
    toasts.push([kind, text, options]);
    return "toast-id";
  });

export const toast = Object.assign(recorder("info"), {
  error: recorder("error"),
  success: recorder("success"),
  warning: recorder("warning"),
  loading: recorder("loading"),
  info: recorder("info"),
  message: recorder("message"),
  dismiss: vi.fn(),
});

export const Toaster = () => null;
