// Version rules of the updater: what counts as a version, which is newer, and
// whether an installed update has taken effect.

export function parseVersion(text: string): number[] | null {
  let t = text.trim();
  if (t.startsWith("v") || t.startsWith("V")) t = t.slice(1);
  const cut = t.search(/[+-]/);
  if (cut >= 0) t = t.slice(0, cut);
  const parts: number[] = [];
  for (const p of t.split(".")) {
    const m = /^\d+/.exec(p);
    if (!m) return null;
    parts.push(Number.parseInt(m[0], 10));
  }
  return parts;
}

export function isNewerVersion(latest: string, current: string): boolean {
  const a = parseVersion(latest);
  if (!a) return false;
  const b = parseVersion(current);
  if (!b) return true;
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}

export type ApplyState = "none" | "applied" | "waiting-relaunch" | "did-not-apply";

export function updateApplyState(pending: string | null, current: string, installedHere: string | null): ApplyState {
  if (!pending) return "none";
  if (!isNewerVersion(pending, current)) return "applied";
  if (pending === installedHere) return "waiting-relaunch";
  return "did-not-apply";
}
