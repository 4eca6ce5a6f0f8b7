// The account's devices, this one marked, the others revocable.

import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { toast } from "sonner";
import { Button } from "@/components/ui/Button";
import { Badge, Spinner } from "@/components/ui/controls";
import { errorText, isAuthSessionError } from "@/lib/api";
import { formatRelative } from "@/lib/format";
import { askConfirm } from "@/stores/prompts";
import { DEVICES_QUERY, syncThisDevice } from "@/features/sync/account";
import { listDevices, revokeDevice, type AuthDevice } from "@/features/sync/session";
import { useAuthStore } from "./persisted";

const PLATFORMS: Record<string, string> = {
  macos: "macOS",
  windows: "Windows",
  linux: "Linux",
  android: "Android",
  ios: "iOS",
  other: "Other",
};
export const platformName = (p: string) => PLATFORMS[p] ?? p;

export function deviceLine(d: AuthDevice, now = Date.now()): string {
  let line = platformName(d.platform);
  if (d.appVersion) line += ` · ${d.appVersion}`;
  if (d.lastSeenAt) line += ` · ${formatRelative(d.lastSeenAt, now)}`;
  return line;
}

export function DeviceList() {
  const deviceId = useAuthStore((s) => s.deviceId);
  const client = useQueryClient();
  const [registering, setRegistering] = useState(false);
  const q = useQuery({ queryKey: DEVICES_QUERY, queryFn: listDevices });

  const revoke = async (d: AuthDevice) => {
    const ok = await askConfirm({ title: `Revoke ${d.name}?`, description: "That installation will have to sign in again.", confirmLabel: "Revoke", destructive: true });
    if (!ok) return;
    try {
      await revokeDevice(d.id);
      toast.success("Device revoked");
      await client.invalidateQueries({ queryKey: DEVICES_QUERY });
    } catch (e) {
      if (!isAuthSessionError(e)) toast.error(errorText(e));
    }
  };

  return (
    <section className="k-account-section" data-testid="device-list">
      <h3 className="k-account-heading">Devices</h3>
      {!deviceId ? (
        <div className="k-banner" data-testid="device-unregistered">
          This installation is not registered with your account.{" "}
          <Button
            size="sm"
            disabled={registering}
            onClick={() => {
              setRegistering(true);
              void syncThisDevice().finally(() => setRegistering(false));
            }}
          >
            {registering ? "Registering…" : "Retry"}
          </Button>
        </div>
      ) : null}
      {q.isLoading ? (
        <Spinner />
      ) : q.isError ? (
        <div className="k-field-error">{errorText(q.error) || "Could not load devices."}</div>
      ) : (q.data ?? []).length === 0 ? (
        deviceId ? <div className="k-field-hint">None listed yet.</div> : null
      ) : (
        <ul className="k-device-list">
          {(q.data ?? []).map((d) => (
            <li key={d.id} className="k-device" data-testid="device-row" data-device-id={d.id}>
              <div className="k-device-text">
                <div>
                  {d.name} {d.id === deviceId ? <Badge tone="accent">This device</Badge> : null}
                </div>
                <div className="k-field-hint">{deviceLine(d)}</div>
              </div>
              {d.id !== deviceId ? (
                <Button size="sm" variant="danger" onClick={() => void revoke(d)} data-testid="device-revoke">
                  Revoke
                </Button>
              ) : null}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
