// A second session bus with its own unlocked gnome-keyring, for a second "device" whose keyring items
// (vault key, sign-in tokens) must not be the first window's. e2e/run starts the first pair; this one
// is started by a test and stopped by pid.
import { spawn, execFileSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { waitFor } from "./harness.js";

export interface Keyring {
  /** DBUS_SESSION_BUS_ADDRESS of the bus, for Driver.start. */
  address: string;
  stop(): void;
}

function stopChild(c: ChildProcess): void {
  try {
    if (c.pid) process.kill(c.pid, "SIGTERM");
  } catch {
    // already gone
  }
}

export async function startKeyring(): Promise<Keyring> {
  const dir = mkdtempSync("/tmp/kavrin-e2e-bus-");
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1", `--address=unix:path=${dir}/bus`], { stdio: ["ignore", "pipe", "inherit"] });
  let out = "";
  bus.stdout?.on("data", (c: Buffer) => (out += c.toString()));
  const address = await waitFor("the second session bus", async () => (out.includes("\n") ? out.trim() : undefined), 10_000);
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, XDG_DATA_HOME: `${dir}/data` };
  const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], { stdio: ["pipe", "ignore", "ignore"], env });
  keyring.stdin?.end("kavrin-e2e-second");
  await waitFor(
    "the second keyring",
    async () => {
      try {
        const r = execFileSync(
          "dbus-send",
          ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
          { env, encoding: "utf8" },
        );
        return r.includes("boolean true");
      } catch {
        return false;
      }
    },
    10_000,
  );
  return {
    address,
    stop: () => {
      stopChild(keyring);
      stopChild(bus);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
