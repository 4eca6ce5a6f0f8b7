// The quit guard: closing the window or relaunching asks first while work
// would be lost — unsaved remote edits, running transfers, deploys and
// service installs. Destroying the window is what starts the core's shutdown.

import { isDesktopShell } from "@/lib/platform";
import { processService, windowService } from "@/lib/shell";
import { askConfirm } from "@/stores/prompts";
import { isServiceRunFinished, useDeployStore, useServicesStore } from "@/stores/jobs";
import { useTransfersStore } from "@/stores/transfers";
import { useSessionFilesStore } from "@/features/files/sessionFiles";
import { useInventoryStore } from "@/stores/inventory";
import { persistHandle } from "@/stores/persist";

export interface QuitRisks {
  unsavedFiles: number;
  transfers: number;
  deploys: number;
  serviceRuns: number;
}

const ACTIVE_TRANSFER = new Set(["queued", "planning", "running"]);
const ACTIVE_DEPLOY = new Set(["preparing", "scanning", "setup", "uploading", "hook", "restarting", "publishing", "cancelling"]);

export function collectQuitRisks(): QuitRisks {
  const count = <T>(m: Record<string, T>, f: (x: T) => boolean) => Object.values(m).filter(f).length;
  return {
    unsavedFiles: count(useSessionFilesStore.getState().bySession, (f) => f.editorDirty),
    transfers: count(useTransfersStore.getState().jobs, (j) => ACTIVE_TRANSFER.has(j.status)),
    deploys: count(useDeployStore.getState().byId, (r) => ACTIVE_DEPLOY.has(r.status)),
    serviceRuns: count(useServicesStore.getState().byId, (r) => !isServiceRunFinished(r)),
  };
}

const PARTS: [keyof QuitRisks, string, string][] = [
  ["unsavedFiles", "a remote file has unsaved edits", "remote files have unsaved edits"],
  ["transfers", "a file transfer is still running", "file transfers are still running"],
  ["deploys", "a deploy is still running", "deploys are still running"],
  ["serviceRuns", "a service install is still running", "service installs are still running"],
];

export function describeQuitRisks(r: QuitRisks): string | null {
  const parts = PARTS.filter(([k]) => r[k] !== 0).map(([k, one, many]) => (r[k] === 1 ? one : `${r[k]} ${many}`));
  if (!parts.length) return null;
  const text = parts.join("; ");
  return `${text.charAt(0).toUpperCase()}${text.slice(1)}.`;
}

/** The longest the window waits for the stores' last writes when it closes. */
const SAVE_WAIT_MS = 5_000;

/**
 * The inventory's last change, written before the window goes: its writes are a second apart, and
 * an edit made just before closing would otherwise be lost. A write that hangs does not keep the
 * window open.
 */
async function saveStores(): Promise<void> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([
    persistHandle(useInventoryStore).flush().catch(() => {}),
    new Promise<void>((resolve) => (timer = setTimeout(resolve, SAVE_WAIT_MS))),
  ]);
  clearTimeout(timer);
}

async function closeWindow(): Promise<void> {
  await saveStores();
  await windowService.destroy();
}

// In flight: one quit question at a time, and whether the answer let the window close.
let asking = false;
let quitAllowed = false;

function dropEditorDrafts(): void {
  const files = useSessionFilesStore.getState();
  for (const id of Object.keys(files.bySession)) files.setEditorDraft(id, null);
}

/** One close request of the window. */
export async function handleCloseRequest(): Promise<void> {
  if (quitAllowed) {
    await closeWindow();
    return;
  }
  const reason = describeQuitRisks(collectQuitRisks());
  if (!reason) {
    await closeWindow();
    return;
  }
  if (asking) return;
  asking = true;
  try {
    const yes = await askConfirm({ title: "Quit Kavrin?", description: reason, confirmLabel: "Quit", destructive: true });
    if (!yes) return;
    quitAllowed = true;
    dropEditorDrafts();
    await closeWindow();
  } finally {
    asking = false;
  }
}

/** Installs the guard on the window; the returned function removes it. Outside the shell it does nothing. */
export function startCloseGuard(): () => void {
  if (!isDesktopShell()) return () => {};
  let stopped = false;
  let unlisten: (() => void) | null = null;
  void windowService
    .onCloseRequested(() => {
      // Acknowledge first: the shell closes the window by itself when a page stays silent.
      void windowService.ackCloseRequest().catch(() => {});
      void handleCloseRequest().catch((err) => console.error("the close request failed", err));
    })
    .then((u) => {
      if (stopped) u();
      else unlisten = u;
    });
  void windowService.setCloseGuard(true).catch(() => {});
  return () => {
    stopped = true;
    unlisten?.();
    void windowService.setCloseGuard(false).catch(() => {});
  };
}

/** Relaunches through the shell's process service, asking first while work is at risk. */
export async function confirmAndRelaunch(): Promise<boolean> {
  const reason = describeQuitRisks(collectQuitRisks());
  if (reason) {
    const yes = await askConfirm({ title: "Restart Kavrin?", description: reason, confirmLabel: "Restart", destructive: true });
    if (!yes) return false;
  }
  await saveStores();
  await processService.relaunch();
  return true;
}

/** For tests: a fresh window's flags. */
export function resetQuitGuardForTests(): void {
  asking = false;
  quitAllowed = false;
}
