// The interface's side of signed updates: when to check, retrying the signed
// check, the fallback probe of the latest-release manifest, download progress,
// the pending-update record across relaunches and the restart question. The
// shell's updater service fetches, verifies the signature and installs.

import { create } from "zustand";
import { toast } from "sonner";
import { errorMessage } from "@/lib/ipc";
import { openExternalUrl } from "@/lib/links";
import { currentPlatform, isDesktopShell } from "@/lib/platform";
import { apiUrlSetting, appVersion, desktopDownloadUrl, publicOrigin } from "@/lib/product";
import { cloudService, osArch, updaterService, type UpdateRecord } from "@/lib/shell";
import { askConfirm } from "@/stores/prompts";
import { reportUnexpectedError } from "@/features/errors/report";
import { confirmAndRelaunch } from "@/features/lifecycle/quitGuard";
import { isNewerVersion, updateApplyState } from "./version";

export const CHECK_INTERVAL_MS = 21_600_000;
export const FOCUS_RECHECK_MS = 1_800_000;
export const RETRY_DELAYS_MS = [0, 2_000, 8_000, 20_000];
export const DOWNLOAD_ATTEMPTS = 3;
export const CHECK_TIMEOUT_MS = 45_000;
export const PENDING_KEY = "kavrin.pendingUpdate";

const NO_CACHE = { "Cache-Control": "no-cache", Pragma: "no-cache" };

export interface UpdaterStatus {
  checking: boolean;
  lastCheckedAt: number | null;
  lastError: string | null;
  availableVersion: string | null;
  pendingVersion: string | null;
}

function readPending(): string | null {
  try {
    return window.localStorage.getItem(PENDING_KEY) || null;
  } catch {
    return null;
  }
}

const initialStatus = (): UpdaterStatus => ({
  checking: false,
  lastCheckedAt: null,
  lastError: null,
  availableVersion: null,
  pendingVersion: readPending(),
});

/** What the settings row shows: the last check, its error and the versions found. */
export const useUpdaterStore = create<UpdaterStatus>()(initialStatus);
// In-flight bookkeeping for the page's one updater: the check running, the watcher, what was installed.
let running: Promise<void> | null = null;
let watcherStarted = false;
let lastFocusCheck: number | null = null;
let installedHere: string | null = null;
let warnedDidNotApply = false;

export const updaterDeps = {
  sleep: (ms: number) => new Promise<void>((r) => setTimeout(r, ms)),
  now: () => Date.now(),
};

export const getUpdaterStatus = (): UpdaterStatus => useUpdaterStore.getState();

function setStatus(patch: Partial<UpdaterStatus>): void {
  useUpdaterStore.setState(patch);
}

function writePending(version: string | null): void {
  try {
    if (version) window.localStorage.setItem(PENDING_KEY, version);
    else window.localStorage.removeItem(PENDING_KEY);
  } catch {
    /* a failed write is ignored */
  }
  setStatus({ pendingVersion: version });
}

async function downloadPage(): Promise<string> {
  return desktopDownloadUrl(await apiUrlSetting());
}

const downloadAction = () => ({
  label: "Download",
  onClick: () => {
    void downloadPage().then((url) => openExternalUrl(url));
  },
});

function offerManualDownload(version: string, reason: string): void {
  reportUnexpectedError(new Error(reason), "updater.fallback");
  toast.error(`Kavrin ${version} is available`, {
    duration: 20_000,
    description: `${reason} Download the installer from the website to update.`,
    action: downloadAction(),
  });
}

export const DID_NOT_APPLY =
  "The update downloaded, but this copy of Kavrin is still the old version. Install from the website, or replace the Kavrin executable you start.";

const TARGETS: Record<string, string> = { macos: "darwin", windows: "windows", linux: "linux" };
const ARCHS: Record<string, string> = { x86_64: "x86_64", aarch64: "aarch64", x86: "i686", arm: "armv7" };

/** The latest-release manifest's version, read directly; null when there is none. */
async function readLatestManifest(): Promise<string | null> {
  const target = TARGETS[currentPlatform()];
  const arch = ARCHS[await osArch()];
  if (!target || !arch) return null;
  const res = await cloudService.request("GET", `/releases/desktop/${target}/${arch}/latest`, NO_CACHE, null);
  if (res.status === 204) return null;
  if (res.status < 200 || res.status > 299) throw new Error(`Update server returned ${res.status}`);
  let body: unknown;
  try {
    body = JSON.parse(res.body);
  } catch {
    return null;
  }
  const v = body && typeof body === "object" ? (body as { version?: unknown }).version : undefined;
  return typeof v === "string" && v ? v : null;
}

export function installHint(message: string): string {
  const m = message.toLowerCase();
  if (m.includes("password") || m.includes("authorization") || m.includes("os error"))
    return "If macOS or Windows asked for a password, allow it and try again.";
  if (m.includes("appimage") || m.includes("permission denied"))
    return "On Linux the AppImage must be writable. Move it out of /tmp or a read-only mount.";
  return "If this keeps happening, download the installer from the website.";
}

async function downloadAndInstall(update: UpdateRecord): Promise<boolean> {
  const v = update.version;
  const id = toast.loading(`Downloading Kavrin ${v}…`);
  let lastError: unknown = null;
  for (let attempt = 1; attempt <= DOWNLOAD_ATTEMPTS; attempt++) {
    let received = 0;
    let total = 0;
    try {
      await updaterService.downloadAndInstall(update.rid, (e) => {
        if (e.event === "Started") {
          total = e.data.contentLength ?? 0;
          received = 0;
          toast.loading(`Downloading Kavrin ${v}…`, { id });
        } else if (e.event === "Progress") {
          received += e.data.chunkLength;
          if (total > 0) toast.loading(`Downloading Kavrin ${v}… ${Math.min(100, Math.round((received / total) * 100))}%`, { id });
        } else {
          toast.loading(`Installing Kavrin ${v}…`, { id });
        }
      });
      toast.dismiss(id);
      installedHere = v;
      writePending(v);
      return true;
    } catch (err) {
      lastError = err;
      if (attempt < DOWNLOAD_ATTEMPTS) {
        toast.loading(`Download interrupted, retrying (${attempt + 1}/${DOWNLOAD_ATTEMPTS})…`, { id });
        await updaterDeps.sleep(1_500 * attempt);
      }
    }
  }
  toast.dismiss(id);
  reportUnexpectedError(lastError, "updater.install");
  const message = errorMessage(lastError);
  toast.error("Update could not be installed", {
    duration: 20_000,
    description: `${message}. ${installHint(message)}`,
    action: downloadAction(),
  });
  return false;
}

async function askRestart(version: string): Promise<void> {
  const yes = await askConfirm({
    title: `Kavrin ${version} is ready`,
    description: "Restart now to finish installing the update.",
    confirmLabel: "Restart",
  });
  if (yes) await confirmAndRelaunch();
  else toast.success(`Kavrin ${version} will apply the next time you quit.`);
}

async function signedCheck(): Promise<{ update: UpdateRecord | null } | { error: unknown }> {
  let error: unknown = null;
  for (const delay of RETRY_DELAYS_MS) {
    await updaterDeps.sleep(delay);
    try {
      return { update: await updaterService.check(CHECK_TIMEOUT_MS, NO_CACHE) };
    } catch (err) {
      error = err;
    }
  }
  return { error };
}

async function runCheck(silent: boolean): Promise<void> {
  const done = (patch: Partial<UpdaterStatus>) => setStatus({ checking: false, lastCheckedAt: updaterDeps.now(), ...patch });
  const base = await apiUrlSetting();
  if (!base) {
    // This build has no release server: nothing is asked of anyone.
    if (!silent) toast("Updates are not available in this build.");
    return;
  }
  setStatus({ checking: true, lastError: null });
  try {
    const current = await appVersion();
    const pending = readPending();
    switch (updateApplyState(pending, current, installedHere)) {
      case "applied":
        writePending(null);
        break;
      case "waiting-relaunch":
        done({ lastError: null, availableVersion: pending });
        if (!silent) toast(`Kavrin ${pending} is downloaded. Restart to finish installing.`);
        return;
      case "did-not-apply":
        writePending(null);
        done({ lastError: DID_NOT_APPLY, availableVersion: pending });
        if (!silent || !warnedDidNotApply) {
          warnedDidNotApply = true;
          offerManualDownload(pending as string, DID_NOT_APPLY);
        }
        return;
      case "none":
        break;
    }

    const signed = await signedCheck();
    let update: UpdateRecord | null = null;
    if ("error" in signed) {
      let manifest: string | null;
      try {
        manifest = await readLatestManifest();
      } catch {
        throw signed.error;
      }
      if (!manifest || !isNewerVersion(manifest, current)) throw signed.error;
      setStatus({ availableVersion: manifest });
      let again: UpdateRecord | null = null;
      let againError: unknown = null;
      try {
        again = await updaterService.check(CHECK_TIMEOUT_MS, NO_CACHE);
      } catch (err) {
        againError = err;
      }
      if (!again) {
        const reason = (againError !== null && errorMessage(againError)) || "The signed updater could not fetch the package.";
        if (!silent) offerManualDownload(manifest, reason);
        else
          toast.error(`Kavrin ${manifest} is available`, {
            description: "Automatic update failed. Download from the website.",
            action: downloadAction(),
          });
        done({ lastError: reason, availableVersion: manifest });
        return;
      }
      update = again;
    } else {
      update = signed.update;
    }

    if (!update) {
      done({ lastError: null, availableVersion: null });
      if (!silent) toast("You are on the latest version");
      return;
    }
    setStatus({ availableVersion: update.version });
    if (!(await downloadAndInstall(update))) {
      done({ lastError: "install failed" });
      return;
    }
    done({ lastError: null });
    void askRestart(update.version);
  } catch (err) {
    const message = errorMessage(err);
    done({ lastError: message });
    reportUnexpectedError(err, "updater.check");
    if (!silent)
      toast.error("Update check failed", {
        description: `${message}. You can still install from ${publicOrigin(base)}/download/.`,
        action: downloadAction(),
      });
  } finally {
    if (getUpdaterStatus().checking) done({});
  }
}

export function checkForUpdates({ silent = false }: { silent?: boolean } = {}): Promise<void> {
  if (!isDesktopShell()) {
    if (!silent) toast("Updates are installed by the desktop app.");
    return Promise.resolve();
  }
  if (running) return running;
  running = runCheck(silent).finally(() => {
    running = null;
  });
  return running;
}

/** Background checks: at once, every six hours, and on window focus at most every half hour. */
export function startUpdateWatcher(): void {
  if (!isDesktopShell() || watcherStarted) return;
  watcherStarted = true;
  void checkForUpdates({ silent: true });
  setInterval(() => void checkForUpdates({ silent: true }), CHECK_INTERVAL_MS);
  window.addEventListener("focus", () => {
    const t = updaterDeps.now();
    if (lastFocusCheck !== null && t - lastFocusCheck < FOCUS_RECHECK_MS) return;
    lastFocusCheck = t;
    void checkForUpdates({ silent: true });
  });
}

/** For tests: a fresh process's state. */
export function resetUpdaterForTests(): void {
  useUpdaterStore.setState(initialStatus(), true);
  running = null;
  watcherStarted = false;
  lastFocusCheck = null;
  installedHere = null;
  warnedDidNotApply = false;
}
