// Display formats for sizes, rates, durations, times and paths. Paths may be
// POSIX (servers, this computer) or Windows-style (imported configurations).

const UNITS = ["B", "KB", "MB", "GB", "TB", "PB"] as const;

export function formatBytes(bytes: number, decimals = 1): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  let unit = 0;
  let scale = 1;
  while (unit < UNITS.length - 1 && bytes >= scale * 1024) {
    scale *= 1024;
    unit++;
  }
  const value = bytes / scale;
  return `${value.toFixed(unit === 0 ? 0 : decimals)} ${UNITS[unit]}`;
}

export function formatBitrate(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond, 0)}/s`;
}

export function formatPercent(value: number, decimals = 0): string {
  return `${value.toFixed(decimals)}%`;
}

export function formatCappedCount(count: number, cap = 99): string {
  if (!Number.isFinite(count) || count <= 0) return "0";
  const n = Math.floor(count);
  return n > cap ? `${cap}+` : String(n);
}

export function formatUptime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return "—";
  const days = Math.floor(seconds / 86400);
  const hours = Math.floor((seconds % 86400) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  if (days > 0) return `${days}d ${hours}h`;
  if (hours > 0) return `${hours}h ${minutes}m`;
  return `${minutes}m`;
}

function toDate(value: string | number | null | undefined): Date | null {
  if (value === null || value === undefined || value === "") return null;
  const d = typeof value === "number" ? new Date(value * 1000) : new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}

export function formatTimestamp(value: string | number | null | undefined): string {
  const d = toDate(value);
  if (!d) return "—";
  return d.toLocaleString(undefined, {
    year: "numeric",
    month: "short",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
  });
}

export function formatRelative(value: string | null | undefined, now: number = Date.now()): string {
  if (typeof value !== "string") return "never";
  const d = toDate(value);
  if (!d) return "never";
  const diff = Math.round((d.getTime() - now) / 1000);
  const abs = Math.abs(diff);
  const rtf = new Intl.RelativeTimeFormat(undefined, { numeric: "auto" });
  if (abs < 60) return rtf.format(diff, "second");
  if (abs < 3600) return rtf.format(Math.round(diff / 60), "minute");
  if (abs < 86400) return rtf.format(Math.round(diff / 3600), "hour");
  if (abs < 30 * 86400) return rtf.format(Math.round(diff / 86400), "day");
  if (abs < 360 * 86400) return rtf.format(Math.round(diff / (30 * 86400)), "month");
  return rtf.format(Math.round(diff / (360 * 86400)), "year");
}

// ---- paths -------------------------------------------------------------------

const DRIVE_ROOT_RE = /^[A-Za-z]:[\\/]?$/;
const BARE_DRIVE_RE = /^[A-Za-z]:$/;

export function isWindowsPath(path: string): boolean {
  return /^[A-Za-z]:[\\/]/.test(path) || path.includes("\\");
}

function stripTrailingSeparators(path: string, windows: boolean): string {
  let p = path;
  const re = windows ? /[\\/]$/ : /\/$/;
  while (p.length > 1 && re.test(p)) {
    const next = p.slice(0, -1);
    if (windows && BARE_DRIVE_RE.test(next)) return `${next}\\`;
    p = next;
  }
  return p;
}

function lastSeparator(path: string, windows: boolean): number {
  return windows ? Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) : path.lastIndexOf("/");
}

export function parentPath(path: string): string {
  if (path === "" || path === "/") return "/";
  if (DRIVE_ROOT_RE.test(path)) return `${path.slice(0, 2)}\\`;
  const windows = isWindowsPath(path);
  const p = stripTrailingSeparators(path, windows);
  if (windows && DRIVE_ROOT_RE.test(p)) return `${p.slice(0, 2)}\\`;
  const idx = lastSeparator(p, windows);
  if (idx < 0) return windows ? p : "/";
  if (idx === 0) return windows ? `${p[0]}\\` : "/";
  const parent = p.slice(0, idx);
  if (windows && BARE_DRIVE_RE.test(parent)) return `${parent}\\`;
  return parent;
}

export function basename(path: string): string {
  if (path === "" || path === "/") return "/";
  if (DRIVE_ROOT_RE.test(path)) return path;
  const windows = isWindowsPath(path);
  const p = stripTrailingSeparators(path, windows);
  if (windows && DRIVE_ROOT_RE.test(p)) return p;
  if (p === "/") return "/";
  return p.slice(lastSeparator(p, windows) + 1);
}

export function joinPath(parent: string, name: string): string {
  if (parent === "" || parent === "/") return isWindowsPath(name) ? name : `/${name}`;
  if (BARE_DRIVE_RE.test(parent)) return `${parent}\\${name}`;
  const windows = isWindowsPath(parent);
  const trimmed = (windows ? /[\\/]$/ : /\/$/).test(parent) ? parent.slice(0, -1) : parent;
  return `${trimmed}${windows ? "\\" : "/"}${name}`;
}

export function isUnderPath(path: string, ancestor: string): boolean {
  if (isWindowsPath(path) || isWindowsPath(ancestor)) {
    const norm = (s: string) => s.replace(/\//g, "\\").toLowerCase().replace(/\\+$/, "");
    const p = norm(path);
    const a = norm(ancestor);
    if (BARE_DRIVE_RE.test(a)) return p === a || p.startsWith(`${a}\\`);
    return p === a || p.startsWith(`${a}\\`);
  }
  const a = ancestor.replace(/\/+$/, "");
  if (a === "") return path.startsWith("/");
  return path === a || path.startsWith(`${a}/`);
}

export interface PathSegment {
  name: string;
  path: string;
}

export function pathSegments(path: string): PathSegment[] {
  if (isWindowsPath(path)) {
    const p = path.replace(/\//g, "\\");
    const m = /^([A-Za-z]:)(\\|$)/.exec(p);
    if (!m) return [{ name: p, path: p }];
    const drive = m[1];
    const out: PathSegment[] = [{ name: drive, path: `${drive}\\` }];
    let so = drive;
    for (const part of p.slice(drive.length).split("\\")) {
      if (!part) continue;
      so = `${so}\\${part}`;
      out.push({ name: part, path: so });
    }
    return out;
  }
  const out: PathSegment[] = [{ name: "/", path: "/" }];
  let so = "";
  for (const part of path.split("/")) {
    if (!part) continue;
    so = `${so}/${part}`;
    out.push({ name: part, path: so });
  }
  return out;
}

export function fileExtension(name: string): string {
  const idx = name.lastIndexOf(".");
  return idx > 0 ? name.slice(idx + 1).toLowerCase() : "";
}

export function isArchiveName(name: string): boolean {
  return /\.(tar\.gz|tgz|tar|zip)$/i.test(name);
}

/** Single-quotes a value for a POSIX shell, the same rule as the core's. */
export function posixQuote(value: string): string {
  return `'${value.replace(/'/g, "'\\''")}'`;
}

export function cdCommand(path: string, windowsShell: boolean): string {
  if (windowsShell) return `cd /d "${path.replace(/"/g, '""')}"`;
  return `cd ${posixQuote(path)}`;
}
