// Form rules for domain names, on lower-cased text. They mirror the core's checks of site names and
// server_name (core/src/services/nginx.cpp), so a form that passes here is not refused there for its
// names. The nginx tab and the deploy view's site dialog both use them.

/** The one example domain the forms' messages, hints and placeholders show (the core's messages say it too). */
export const EXAMPLE_DOMAIN = "example.com";

/** A DNS label: 1–63 lower-case letters, digits and hyphens, starting and ending with a letter or digit. */
export function isDnsLabel(label: string): boolean {
  return /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/.test(label);
}

export function isValidDomain(value: string): boolean {
  const v = value.trim().toLowerCase();
  if (v === "localhost") return true;
  if (v === "" || v.length > 253 || v.includes("..")) return false;
  if (v.startsWith(".") || v.endsWith(".")) return false;
  const labels = v.split(".");
  return labels.length >= 2 && labels.every(isDnsLabel);
}

export function isValidServerName(name: string): boolean {
  const n = name.trim();
  if (n === "_" || n.toLowerCase() === "localhost") return true;
  if (n.startsWith("*.")) return isValidDomain(n.slice(2));
  return isValidDomain(n);
}

export function parseServerNames(value: string): string[] {
  return value.trim().split(/\s+/).filter((piece) => piece !== "");
}

/** The site name's error, or null; a blank name has none (the form's enabling rule covers it). */
export function siteNameError(name: string): string | null {
  if (name.trim() === "") return null;
  return isValidDomain(name) ? null : `Use a domain such as ${EXAMPLE_DOMAIN}`;
}

export function serverNamesError(value: string): string | null {
  const bad = parseServerNames(value).find((n) => !isValidServerName(n));
  return bad === undefined ? null : `"${bad}" is not a domain. Use ${EXAMPLE_DOMAIN}`;
}

/**
 * The certificate domains of a site's configuration: the names of its first server_name directive
 * (commented-out ones count, as a plain text search finds them), else the fallback; "_" and names that
 * are not domains are dropped.
 */
export function domainsFromNginxConfig(text: string, fallback: string): string[] {
  const match = /server_name\s+([^;]*);/.exec(text);
  const names = match ? match[1] : fallback;
  return parseServerNames(names).filter((n) => n !== "_" && isValidDomain(n));
}
