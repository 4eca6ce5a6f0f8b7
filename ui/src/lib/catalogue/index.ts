// The cloud catalogue of signed recipe packages: fetched through the cloud API client, each package
// checked (the SHA-256 of its recipe text and an Ed25519 signature by the catalogue's key) before it
// is handed to the core, which stores it in the recipes folder.

import { ed25519 } from "@noble/curves/ed25519.js";
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToHex } from "@noble/hashes/utils.js";
import { api } from "@/lib/api/client";
import { fromBase64 } from "@/lib/base64";
import { catalogue, errorMessage } from "@/lib/ipc";
import { cataloguePublicKeySetting } from "@/lib/product";
import { span } from "@/lib/timeline";
import type { InstalledPackage } from "@/types/ipc";

export const CATALOGUE_PATH = "/api/v1/catalogue/recipes";

export interface CatalogueRecipePackage {
  recipeId: string;
  version: number;
  yamlBody: string;
  sha256: string;
  panelHtml: string;
  signature: string;
}

export interface CatalogueIndex {
  /** The service's own statement of its key; never used to verify. */
  publicKey: string;
  recipes: CatalogueRecipePackage[];
}

const utf8 = new TextEncoder();
const hex = (text: string): string => bytesToHex(sha256(utf8.encode(text)));

/** Lower-case hexadecimal SHA-256 of the recipe text's UTF-8 bytes. */
export const yamlDigest = (yamlBody: string): string => hex(yamlBody);

/** The same over the panel page as received (untrimmed); the empty text for a blank page. */
export const panelDigest = (panelHtml: string | null | undefined): string => (!panelHtml || panelHtml.trim() === "" ? "" : hex(panelHtml));

/** What the catalogue's key signs: id, version, yaml digest and panel digest, joined by colons. */
export const signedMessage = (pkg: CatalogueRecipePackage): string =>
  `${pkg.recipeId}:${pkg.version}:${yamlDigest(pkg.yamlBody)}:${panelDigest(pkg.panelHtml)}`;

export function fetchCatalogue(): Promise<CatalogueIndex> {
  return api.request<CatalogueIndex>(CATALOGUE_PATH);
}

// The engine's own Ed25519 (WebCrypto) where it has one: a native check costs a fraction of the pure
// script one, which took about 10 ms a signature in the window on a busy machine. Where the engine
// lacks it (or refuses the key), the pure implementation decides.
let nativeEd25519 = typeof globalThis.crypto?.subtle?.importKey === "function";
const importedKeys = new Map<string, Promise<CryptoKey>>();

/** For tests: check with the pure implementation only (false) or the engine's first (true). */
export function useNativeEd25519(enabled: boolean): void {
  nativeEd25519 = enabled && typeof globalThis.crypto?.subtle?.importKey === "function";
  importedKeys.clear();
}

async function ed25519Verify(signature: Uint8Array, message: Uint8Array, key: Uint8Array, keyText: string): Promise<boolean> {
  if (nativeEd25519 && signature.length === 64 && key.length === 32) {
    try {
      let imported = importedKeys.get(keyText);
      if (!imported) {
        imported = crypto.subtle.importKey("raw", key as BufferSource, { name: "Ed25519" }, false, ["verify"]);
        importedKeys.set(keyText, imported);
      }
      return await crypto.subtle.verify({ name: "Ed25519" }, await imported, signature as BufferSource, message as BufferSource);
    } catch {
      // No Ed25519 in this engine's WebCrypto: the pure implementation from now on.
      nativeEd25519 = false;
      importedKeys.clear();
    }
  }
  return ed25519.verify(signature, message, key);
}

/** Whether the package's digest and signature hold under `key`; never rejects. */
export async function verifyPackage(pkg: CatalogueRecipePackage, key: string): Promise<boolean> {
  try {
    if (yamlDigest(pkg.yamlBody) !== pkg.sha256.trim().toLowerCase()) return false;
    const message = utf8.encode(signedMessage(pkg));
    return await ed25519Verify(fromBase64(pkg.signature.trim()), message, fromBase64(key.trim()), key.trim());
  } catch {
    return false;
  }
}

/** Verifies again, then hands the package to the core. */
export async function installVerifiedPackage(pkg: CatalogueRecipePackage, key: string): Promise<InstalledPackage> {
  if (!(await verifyPackage(pkg, key))) throw new Error(`Signature check failed for ${pkg.recipeId}@${pkg.version}.`);
  const panel = pkg.panelHtml && pkg.panelHtml.trim() !== "" ? pkg.panelHtml : null;
  return catalogue.install(pkg.recipeId, pkg.yamlBody, pkg.sha256, panel);
}

export interface SyncResult {
  installed: InstalledPackage[];
  failures: string[];
}

/** Fetches, verifies and installs every package in the catalogue's order; a failed fetch throws. */
export async function syncCatalogue(key?: string): Promise<SyncResult> {
  const index = await fetchCatalogue();
  const publicKey = key ?? (await cataloguePublicKeySetting());
  const packages = Array.isArray(index?.recipes) ? index.recipes : [];
  // Every signature first, in one pass (a named span for the benches), then the installs in order.
  const t0 = performance.now();
  const good = await Promise.all(packages.map((pkg) => verifyPackage(pkg, publicKey)));
  span("kavrin.catalogue.verify", t0);
  const installed: InstalledPackage[] = [];
  const failures: string[] = [];
  for (const [i, pkg] of packages.entries()) {
    if (!good[i]) {
      failures.push(`${pkg?.recipeId}@${pkg?.version} (bad signature)`);
      continue;
    }
    try {
      installed.push(await installVerifiedPackage(pkg, publicKey));
    } catch (e) {
      failures.push(`${pkg.recipeId}: ${errorMessage(e)}`);
    }
  }
  return { installed, failures };
}
