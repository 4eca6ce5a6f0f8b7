// Key conversion between the interface's camelCase and the service's snake_case, at every depth.
// Keys that hold user data (environment variable names, maps keyed by resource names) are converted
// themselves while their values pass through unchanged.

const PASS_THROUGH = new Set(["options", "details", "applied", "environment", "tools", "parameters", "properties", "toolCalls"]);

export const toSnake = (key: string): string => key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
export const toCamel = (key: string): string => key.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());

// A sync carries thousands of records with the same few dozen keys: each key is renamed once. The
// caches stay small because record keys are field names; a key seen once more than the limit allows
// is renamed without being kept.
const CACHE_LIMIT = 4096;
function cached(rename: (k: string) => string): (k: string) => string {
  const seen = new Map<string, string>();
  return (k) => {
    let out = seen.get(k);
    if (out === undefined) {
      out = rename(k);
      if (seen.size < CACHE_LIMIT) seen.set(k, out);
    }
    return out;
  };
}
const snakeKey = cached(toSnake);
export const camelKey = cached(toCamel);
export const isPassThrough = (key: string): boolean => PASS_THROUGH.has(key);

function convert(value: unknown, rename: (k: string) => string): unknown {
  if (Array.isArray(value)) {
    const out = new Array<unknown>(value.length);
    for (let i = 0; i < value.length; i++) out[i] = convert(value[i], rename);
    return out;
  }
  if (value === null || typeof value !== "object") return value;
  const out: Record<string, unknown> = {};
  const src = value as Record<string, unknown>;
  for (const k in src) {
    if (!Object.prototype.hasOwnProperty.call(src, k)) continue;
    const v = src[k];
    out[rename(k)] = PASS_THROUGH.has(k) ? v : convert(v, rename);
  }
  return out;
}

export const keysToSnake = (value: unknown): unknown => convert(value, snakeKey);
export const keysToCamel = (value: unknown): unknown => convert(value, camelKey);
