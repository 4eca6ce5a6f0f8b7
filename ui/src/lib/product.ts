// The product's constants that come from the build: the cloud service's base
// address (read from the shell, which holds the build setting) and the
// addresses derived from it, the running version, and a few fixed intervals.

import { appVersion as shellAppVersion, cloudService, hasBridge } from "./shell";

export const AUTO_SYNC_SECONDS = 60;
export const METRICS_INTERVAL_MS = 2_000;

// Caches: asked of the core once.
let cloudConfig: Promise<{ baseUrl: string; cataloguePublicKey: string }> | null = null;
let version: Promise<string> | null = null;

const text = (v: unknown): string => (typeof v === "string" ? v : "");

function config(): Promise<{ baseUrl: string; cataloguePublicKey: string }> {
  if (!cloudConfig) {
    cloudConfig = hasBridge()
      ? cloudService.config().then(
          (c) => ({ baseUrl: text(c?.baseUrl), cataloguePublicKey: text(c?.cataloguePublicKey) }),
          () => ({ baseUrl: "", cataloguePublicKey: "" }),
        )
      : Promise.resolve({ baseUrl: "", cataloguePublicKey: "" });
  }
  return cloudConfig;
}

/** The cloud service's base address; empty outside the shell or when the build sets none. */
export const apiUrlSetting = (): Promise<string> => config().then((c) => c.baseUrl);

/** `CATALOGUE_PUBLIC_KEY`: Base64 of the key that signs the catalogue's recipe packages; empty when the build sets none. */
export const cataloguePublicKeySetting = (): Promise<string> => config().then((c) => c.cataloguePublicKey);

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
  cloudConfig = null;
  version = null;
}
