import { clsx, type ClassValue } from "clsx";

/**
 * Joins conditional class names. The style sheet is plain CSS (no utility
 * framework), so the one conflict to resolve is a class named twice: it is
 * kept once, at its last place.
 */
export function cn(...inputs: ClassValue[]): string {
  const list = clsx(inputs).split(" ").filter(Boolean);
  const seen = new Set<string>();
  const out: string[] = [];
  for (let i = list.length - 1; i >= 0; i--) {
    if (seen.has(list[i])) continue;
    seen.add(list[i]);
    out.unshift(list[i]);
  }
  return out.join(" ");
}
