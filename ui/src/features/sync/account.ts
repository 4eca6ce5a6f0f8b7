// The account view's services: this installation on the account's device list, the exports, and the
// connection history (audit events) recorded while signed in.

import { toast } from "sonner";
import { api, isAuthSessionError, isConnectivityFailure, isNotFoundError, errorText } from "@/lib/api";
import { applyMetadata, REDACTED_METADATA } from "@/lib/crypto/serverMetadata";
import { local } from "@/lib/ipc";
import { queryClient } from "@/lib/queryClient";
import { saveInHome } from "@/lib/saveInHome";
import { hasBridge } from "@/lib/shell";
import { useAuthStore } from "@/features/account/persisted";
import { useSettingsStore } from "@/stores/settings";
import { noteCloudError, noteCloudSuccess } from "./reachability";
import { appVersion, DEVICE_PLATFORM, ensureDeviceName, registerDevice, updateDevice } from "./session";

export const DEVICES_QUERY = ["auth-devices"] as const;

// ---- this device on the account --------------------------------------------------------------------

let running: Promise<void> | null = null;

/** Registers or updates this installation; a call while one runs gets the running one. */
export function syncThisDevice(): Promise<void> {
  running ??= runDeviceSync().finally(() => {
    running = null;
  });
  return running;
}

async function runDeviceSync(): Promise<void> {
  if (!useAuthStore.getState().tokens) return;
  let name = (await ensureDeviceName().catch(() => "")).trim();
  if (!name) name = `${DEVICE_PLATFORM} desktop`;
  if (!useAuthStore.getState().tokens) return;
  let registering = !useAuthStore.getState().deviceId;
  try {
    if (registering) {
      await registerDevice(name, DEVICE_PLATFORM, await appVersion());
    } else {
      try {
        await updateDevice(name);
      } catch (e) {
        if (!isNotFoundError(e)) throw e;
        registering = true;
        await registerDevice(name, DEVICE_PLATFORM, await appVersion());
      }
    }
    noteCloudSuccess();
    toast.dismiss("device-sync");
    void queryClient.invalidateQueries({ queryKey: DEVICES_QUERY });
  } catch (e) {
    if (isAuthSessionError(e)) return;
    noteCloudError(e);
    if (isConnectivityFailure(e)) return;
    toast.error(registering ? "Could not register this device" : "Could not update this device on your account", {
      id: "device-sync",
      description: errorText(e),
      action: { label: "Retry", onClick: () => void syncThisDevice() },
    });
  }
}

// ---- saving a download -----------------------------------------------------------------------------

/**
 * Saves text through the shell's save dialog (a browser download outside it), proposing the file in
 * the home folder; false when cancelled.
 */
export async function saveDownload(fileName: string, text: string, type: string, title = "Save"): Promise<boolean> {
  if (!hasBridge()) {
    const url = URL.createObjectURL(new Blob([text], { type }));
    const a = document.createElement("a");
    a.href = url;
    a.download = fileName;
    a.click();
    URL.revokeObjectURL(url);
    return true;
  }
  const path = await saveInHome(title, fileName);
  if (!path) return false;
  await local.writeText(path, text);
  return true;
}

// ---- exports ---------------------------------------------------------------------------------------

export interface ExportBundle {
  id: string;
  status: string;
  error?: string | null;
  payload?: string | null;
}

export const exportTiming = { polls: 40, waitMs: 500 };

export async function exportInventory(): Promise<void> {
  let bundle = await api.request<ExportBundle>("/api/v1/exports/", { method: "POST" });
  for (let i = 0; i < exportTiming.polls && bundle.status !== "ready" && bundle.status !== "failed"; i++) {
    await new Promise((r) => setTimeout(r, exportTiming.waitMs));
    bundle = await api.request<ExportBundle>(`/api/v1/exports/${encodeURIComponent(bundle.id)}/`);
  }
  if (bundle.status !== "ready") throw new Error(bundle.error || "Export did not finish.");
  const pretty = JSON.stringify(JSON.parse(bundle.payload ?? "null"), null, 2);
  if (await saveDownload(`kavrin-export-${bundle.id.slice(0, 8)}.json`, pretty, "application/json", "Export inventory")) {
    toast.success("Inventory export downloaded");
  }
}

export async function exportAudit(now: Date = new Date()): Promise<void> {
  const res = await api.request<{ csv: string; count: number }>("/api/v1/audit/events/export");
  const date = now.toISOString().slice(0, 10);
  if (await saveDownload(`kavrin-audit-${date}.csv`, res.csv ?? "", "text/csv;charset=utf-8", "Export audit log")) {
    toast.success(`Exported ${res.count ?? 0} audit events`);
  }
}

// ---- audit events ----------------------------------------------------------------------------------

export type AuditAction = "connect" | "disconnect" | "deploy" | "export" | "login" | "other";

export interface AuditServer {
  id?: string | null;
  label?: string;
  host?: string;
  port?: number;
  metadataCiphertext?: string;
}

/**
 * Records an event in the account's history; never waits the caller and never fails. A sealed server,
 * and in paranoid mode any server (one deleted since it connected no longer says whether it was
 * sealed), is named by its placeholders, so the history does not hold what the vault hides.
 */
export function recordAudit(action: AuditAction, server: AuditServer | null, detail: Record<string, unknown> = {}): void {
  if (!useAuthStore.getState().tokens) return;
  const hide = !!server && (!!server.metadataCiphertext || useSettingsStore.getState().paranoidMode);
  const shown = server && hide ? applyMetadata({ ...server, id: server.id ?? "" }, REDACTED_METADATA) : server;
  const body = {
    action,
    serverId: server?.id ?? null,
    serverLabel: shown?.label ?? "",
    host: shown?.host ? `${shown.host}:${shown.port ?? 22}` : "",
    deviceName: useSettingsStore.getState().deviceName ?? "",
    detail,
  };
  void api.request("/api/v1/audit/events", { method: "POST", body }).catch(() => {});
}
