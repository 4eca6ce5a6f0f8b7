// Keeps this installation on the account's device list: whenever the user is signed in and the cloud
// shows no issue, again when the device id changes, and when an issue clears.

import { useEffect } from "react";
import { useAuthStore } from "@/features/account/persisted";
import { syncThisDevice } from "./account";
import { useCloudIssue } from "./reachability";

export function useDeviceRegistration(): void {
  const signedIn = useAuthStore((s) => !!s.tokens);
  const deviceId = useAuthStore((s) => s.deviceId);
  const issue = useCloudIssue();
  useEffect(() => {
    if (signedIn && !issue) void syncThisDevice();
  }, [signedIn, deviceId, issue]);
}
