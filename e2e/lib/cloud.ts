// What the cloud window tests share: the loopback cloud double (testenv/release_double.py) with its
// state folder, windows as "devices" with their own data and home folders, two-factor codes from the
// double's secrets, and the account dialog's sign-in steps.
import { createHmac } from "node:crypto";
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { APP, Driver, waitFor } from "./harness.js";
import { processesOf } from "./procfs.js";
import { startKeyring, type Keyring } from "./keyring.js";
import { xdotool } from "./x11.js";
import type { Session } from "./webdriver.js";
import { byTestId, clickButton, frame, typeInto } from "./ui.js";

const REPO = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
export const INVOKE = "return window.__KAVRIN__.invoke(arguments[0], arguments[1]);";

export interface CloudDouble {
  state: string;
  origin: string;
  /** Every request so far, as "METHOD PATH". */
  requests(): string[];
  /** Replaces the scripted faults (testenv/cloud_double.py says what an entry does). */
  faults(list: unknown[]): void;
  /** The two-factor secret of an account that set it up. */
  totpSecret(email: string): string;
  stop(): void;
}

export async function startCloudDouble(folder: string): Promise<CloudDouble> {
  const state = mkdtempSync(join(folder, "double-"));
  const child: ChildProcess = spawn("python3", [join(REPO, "testenv", "release_double.py"), state], { stdio: ["ignore", "ignore", "inherit"] });
  await waitFor("the cloud double", async () => existsSync(join(state, "port")), 30_000);
  const log = join(state, "requests.log");
  return {
    state,
    origin: `http://127.0.0.1:${readFileSync(join(state, "port"), "utf8").trim()}`,
    requests: () => (existsSync(log) ? readFileSync(log, "utf8").split("\n").filter(Boolean) : []),
    faults: (list) => writeFileSync(join(state, "faults.json"), JSON.stringify(list)),
    totpSecret: (email) => JSON.parse(readFileSync(join(state, "totp.json"), "utf8"))[email],
    stop: () => {
      if (child.pid) process.kill(child.pid, "SIGTERM");
    },
  };
}

/** The current RFC 6238 code (SHA-1, 6 digits, 30 s) of a base32 secret. */
export function totp(secret: string): string {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const ch of secret.toUpperCase()) bits += alphabet.indexOf(ch).toString(2).padStart(5, "0");
  const key = Buffer.from((bits.match(/.{8}/g) ?? []).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 30_000)));
  const mac = createHmac("sha1", key).update(counter).digest();
  const off = mac[mac.length - 1]! & 0x0f;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1_000_000).padStart(6, "0");
}

export interface Device {
  driver: Driver;
  s: Session;
  data: string;
  /** The window's HOME, where its save dialogs start. */
  home: string;
  /** The device's own keyring, unless the caller named a bus. */
  keyring?: Keyring;
}

/** A window on data and home folders of its own under `folder`, talking to `origin`. Unless `env` names a
 * bus, it gets a keyring of its own too: a device on the run's shared keyring would leave its vault key
 * and sign-in there for the test files after it. */
export async function openDevice(folder: string, name: string, origin: string, env: Record<string, string> = {}): Promise<Device> {
  const data = mkdtempSync(join(folder, `${name}-data-`));
  const home = join(folder, `${name}-home`);
  mkdirSync(home, { recursive: true });
  const keyring = env.DBUS_SESSION_BUS_ADDRESS ? undefined : await startKeyring();
  const bus: Record<string, string> = keyring ? { DBUS_SESSION_BUS_ADDRESS: keyring.address } : {};
  const driver = await Driver.start({ XDG_DATA_HOME: data, HOME: home, KAVRIN_TEST_CLOUD_URL: origin, ...bus, ...env });
  const s = await driver.session();
  await frame(s);
  return { driver, s, data, home, keyring };
}

export async function closeDevice(d: Device | undefined): Promise<void> {
  await d?.s.close().catch(() => {});
  d?.driver.stop();
  d?.keyring?.stop();
}

export const pageText = (s: Session) => s.execute<string>("return document.body.innerText;");
export const textShown = (s: Session, text: string, ms = 20_000) => waitFor(`"${text}"`, async () => (await pageText(s)).includes(text), ms);
export const syncState = (s: Session) => s.execute<string | null>(`return document.querySelector('[data-testid="sync-status"]')?.dataset.state ?? null;`);
/** Returning to the window starts a sync run. */
export const focusWindow = (s: Session) => s.execute("window.dispatchEvent(new Event('focus'));");

export async function openAccount(s: Session): Promise<void> {
  await s.click(await s.find(byTestId("titlebar-account")));
  await waitFor("the account dialog", () => s.find(byTestId("account-dialog")));
}

export async function closeAccount(s: Session): Promise<void> {
  await s.execute(`document.querySelector('[data-testid="account-dialog"] button[aria-label="Close"]')?.click();`);
  await waitFor("the account dialog to close", async () => (await s.findAll(byTestId("account-dialog"))).length === 0);
}

/** Waits until the account dialog has closed after a sign-in and the first sync has ended. */
async function signedIn(s: Session): Promise<void> {
  await waitFor("the account dialog to close", async () => (await s.findAll(byTestId("account-dialog"))).length === 0, 30_000);
  await waitFor("the first sync", async () => (await syncState(s)) === "synced", 30_000);
}

/** Signs in from the account dialog; `code` answers a two-factor question. */
export async function signIn(s: Session, email: string, password: string, code?: () => string): Promise<void> {
  await openAccount(s);
  await typeInto(s, byTestId("auth-email"), email);
  await typeInto(s, byTestId("auth-password"), password);
  await clickButton(s, byTestId("account-dialog"), "Sign in");
  if (code) {
    await textShown(s, "Two-factor authentication");
    await typeInto(s, byTestId("auth-code"), code());
    await clickButton(s, byTestId("account-dialog"), "Verify");
  }
  await signedIn(s);
}

export async function register(s: Session, email: string, password: string, displayName: string): Promise<void> {
  await openAccount(s);
  await clickButton(s, byTestId("account-dialog"), "Create an account");
  await typeInto(s, byTestId("auth-displayName"), displayName);
  await typeInto(s, byTestId("auth-email"), email);
  await typeInto(s, byTestId("auth-password"), password);
  await clickButton(s, byTestId("account-dialog"), "Sign up");
  await signedIn(s);
}

/** Signs out from the account view, keeping this computer's copy or erasing it. */
export async function signOut(s: Session, choice: "keep" | "erase"): Promise<void> {
  await openAccount(s);
  await s.click(await waitFor("Sign out", () => s.find(byTestId("account-signout"))));
  await s.click(await waitFor(choice, () => s.find(byTestId(`signout-${choice}`))));
  await waitFor("signed out", async () => (await syncState(s)) === "signed-out", 20_000);
}

/** Brings the device's window to the top of the display, so a whole-display screenshot shows it. */
export async function raise(d: Pick<Device, "driver">): Promise<void> {
  for (const pid of processesOf(d.driver.pid ?? 0, APP)) {
    const ids = (await xdotool("search", "--onlyvisible", "--pid", String(pid)).catch(() => "")).split("\n").filter(Boolean);
    for (const id of ids) await xdotool("windowraise", id).catch(() => "");
  }
}
