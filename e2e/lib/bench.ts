// What the window benches share: a loopback sshd that takes one ed25519 key, and a window with that
// server added (key sign-in) and its host key trusted by a first connect. `close` stops both and
// removes the key's folder, also after a failure.
import { mkdtempSync, rmSync } from "node:fs";
import { makeKey, Sshd, TEST_USER, type Key } from "./sshd.js";
import { addServer, connectRow, openSessionState, openWindow, trustHostKey, type Window } from "./ui.js";

export interface BenchRig {
  sshd: Sshd;
  key: Key;
  w: Window;
  /** A folder of the rig's own (the key lives there). */
  tmp: string;
  close(): Promise<void>;
}

/** The window is left on the session tab of that first connect. */
export async function connectedRig(label: string): Promise<BenchRig> {
  const tmp = mkdtempSync("/tmp/kavrin-bench-");
  let sshd: Sshd | undefined;
  let w: Window | undefined;
  const close = async () => {
    await w?.close();
    await sshd?.close();
    rmSync(tmp, { recursive: true, force: true });
  };
  try {
    sshd = await Sshd.start({ passwordAuth: false });
    const key = makeKey(tmp, "id_ed25519");
    sshd.authorize(TEST_USER, key);
    w = await openWindow();
    await addServer(w.s, { label, host: "127.0.0.1", port: sshd.port, username: TEST_USER, keyFile: key.path });
    await connectRow(w.s, label);
    await trustHostKey(w.s);
    await openSessionState(w.s, label);
    return { sshd, key, w, tmp, close };
  } catch (err) {
    await close();
    throw err;
  }
}
