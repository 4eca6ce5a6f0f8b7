// The product's constants that come from the build: the cloud service's base
// address (read from the shell, which holds the build setting) and the
// addresses derived from it, the running version, and a few fixed intervals.

import { appVersion as shellAppVersion, cloudService, hasBridge } from "./shell";

export const AUTO_SYNC_SECONDS = 60;
export const METRICS_INTERVAL_MS = 2_000;

// Caches: asked of the core once.
let apiUrl: Promise<string> | null = null;
let version: Promise<string> | null = null;

/** The cloud service's base address; empty outside the shell or when the build sets none. */
export function apiUrlSetting(): Promise<string> {
  if (!apiUrl) {
    apiUrl = hasBridge()
      ? cloudService.config().then(
          (c) => (c && typeof c.baseUrl === "string" ? c.baseUrl : ""),
          () => "",
        )
      : Promise.resolve("");
  }
  return apiUrl;
}

export const publicOrigin = (url: string): string => url.replace(/\/+$/, "");
export const desktopDownloadUrl = (url: string): string => `${publicOrigin(url)}/download/`;
export const desktopLatestUpdateUrl = (url: string, target: string, arch: string): string =>
  `${publicOrigin(url)}/releases/desktop/${target}/${arch}/latest`;

/** The running version from the shell's application service; "dev" outside it or when the query fails. */
export function appVersion(): Promise<string> {
  if (!version) {
    version = hasBridge()
      ? shellAppVersion().then(
          (v) => (typeof v === "string" && v ? v : "dev"),
          () => "dev",
        )
      : Promise.resolve("dev");
  }
  return version;
}

/** For tests: forget what was read from the shell. */
export function resetProductForTests(): void {
  apiUrl = null;
  version = null;
}
