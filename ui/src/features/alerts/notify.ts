// Desktop notifications: through the shell's notification service inside the
// desktop app, else the browser's own facility. Failures never surface.

import { hasBridge, notification } from "@/lib/shell";

export type NotifyPermission = "granted" | "denied" | "default";

const browserFacility = (): typeof Notification | null =>
  typeof window !== "undefined" && "Notification" in window ? window.Notification : null;

export async function notifyPermission(): Promise<NotifyPermission> {
  if (hasBridge()) {
    try {
      return (await notification.isPermissionGranted()) ? "granted" : "default";
    } catch {
      return "default";
    }
  }
  const N = browserFacility();
  return N ? (N.permission as NotifyPermission) : "denied";
}

export async function requestNotifyPermission(): Promise<NotifyPermission> {
  if (hasBridge()) {
    try {
      const answer = await notification.requestPermission();
      return answer === "granted" || answer === "denied" ? answer : "default";
    } catch {
      return "denied";
    }
  }
  const N = browserFacility();
  if (!N) return "denied";
  try {
    return (await N.requestPermission()) as NotifyPermission;
  } catch {
    return "denied";
  }
}

export async function ensureNotifyPermission(): Promise<boolean> {
  const p = await notifyPermission();
  if (p === "granted") return true;
  if (p === "denied") return false;
  return (await requestNotifyPermission()) === "granted";
}

function browserNotify(title: string, body: string): void {
  const N = browserFacility();
  if (!N) return;
  if (N.permission === "granted") {
    try {
      new N(title, { body });
    } catch {
      /* ignored */
    }
  } else if (N.permission === "default") {
    // This one is dropped; the next may be shown.
    void N.requestPermission().catch(() => {});
  }
}

export async function sendOsNotification(title: string, body: string): Promise<void> {
  if (hasBridge()) {
    try {
      if (!(await ensureNotifyPermission())) return;
      await notification.notify(title, body);
      return;
    } catch {
      // fall through to the browser facility
    }
  }
  browserNotify(title, body);
}
