// What every management tab shares: one busy flag for its actions, the sudo password fetched right
// before each call, and a failure shown as an error toast.

import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { errorMessage } from "@/lib/ipc";
import { ensureSudoPasswordForSession } from "./sudoPassword";

export type SudoCall<T> = (sudoPassword: string | null) => Promise<T>;

/** Runs one action with the session's sudo password; a failure is toasted and answers undefined. */
export async function runWithSudo<T>(sessionId: string, call: SudoCall<T>): Promise<T | undefined> {
  try {
    return await call(await ensureSudoPasswordForSession(sessionId));
  } catch (err) {
    toast.error(errorMessage(err));
    return undefined;
  }
}

/** A tab's busy flag over `runWithSudo`: set while one action runs, cleared whatever its outcome. */
export function useTabAction(sessionId: string) {
  const [busy, setBusy] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const run = useCallback(
    async <T>(call: SudoCall<T>): Promise<T | undefined> => {
      setBusy(true);
      try {
        return await runWithSudo(sessionId, call);
      } finally {
        if (mounted.current) setBusy(false);
      }
    },
    [sessionId],
  );
  return { busy, run };
}
