// Key conversion between the interface's camelCase and the service's snake_case, at every depth.
// Keys that hold user data (environment variable names, maps keyed by resource names) are converted
// themselves while their values pass through unchanged.

const PASS_THROUGH = new Set(["options", "details", "applied", "environment", "tools", "parameters", "properties", "toolCalls"]);

export const toSnake = (key: string): string => key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
export const toCamel = (key: string): string => key.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());

function convert(value: unknown, rename: (k: string) => string): unknown {
  if (Array.isArray(value)) return value.map((v) => convert(v, rename));
  if (value === null || typeof value !== "object") return value;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
    out[rename(k)] = PASS_THROUGH.has(k) ? v : convert(v, rename);
  }
  return out;
}

export const keysToSnake = (value: unknown): unknown => convert(value, toSnake);
export const keysToCamel = (value: unknown): unknown => convert(value, toCamel);
