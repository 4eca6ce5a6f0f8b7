// Narrowing for data read back from storage, which may be damaged or from another version.

export const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
export const asList = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
export const asMap = <T>(v: unknown): Record<string, T> => (isObj(v) ? (v as Record<string, T>) : {});
