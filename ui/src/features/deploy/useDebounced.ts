// A value that follows its source after a quiet spell: the review and the preview wait for the
// user to stop typing before they ask the core again.

import { useEffect, useState } from "react";

export const DEBOUNCE_MS = 280;

export function useDebounced<T>(value: T, delayMs: number = DEBOUNCE_MS): T {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(value), delayMs);
    return () => clearTimeout(timer);
  }, [value, delayMs]);
  return settled;
}
