// An open log or journal dialog and its refresher: while it is open, a fresh tail is fetched every
// two seconds and folded into the shown text, so the view grows like a follow mode.

import { useEffect, useRef, useState } from "react";
import { logMark, mergeLogSnapshot } from "./logs";

export const LOG_REFRESH_MS = 2000;

export interface OpenLog {
  /** What the dialog shows: a container id or a unit name. An answer for another key is dropped. */
  key: string;
  title: string;
  text: string;
}

/**
 * The dialog's state and its timer. The next fetch is scheduled when the previous one has answered,
 * so a slow server (or a vault prompt behind the sudo password) never piles up requests. A failed
 * refresh keeps the last text silently; closing the dialog or showing another key stops the timer.
 */
export function useFollowedLog(fetchTail: (key: string) => Promise<string>) {
  const [log, setLog] = useState<OpenLog | null>(null);
  const fetchRef = useRef(fetchTail);
  fetchRef.current = fetchTail;
  const key = log?.key ?? null;

  useEffect(() => {
    if (key === null) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout>;
    const tick = async () => {
      try {
        const next = await fetchRef.current(key);
        // The window bench times parsing, merging and drawing from here.
        logMark("kavrin:log-tail");
        if (!stopped) setLog((cur) => (cur && cur.key === key ? { ...cur, text: mergeLogSnapshot(cur.text, next) } : cur));
      } catch {
        // The dialog keeps what it shows; the next tick tries again.
      }
      if (!stopped) timer = setTimeout(() => void tick(), LOG_REFRESH_MS);
    };
    timer = setTimeout(() => void tick(), LOG_REFRESH_MS);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [key]);

  return { log, open: setLog, close: () => setLog(null) };
}
