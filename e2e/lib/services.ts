// What the Services window test and bench share: a loopback server with the fake server tools, the
// cloud double with its catalogue key, and a window whose recipes folder holds the given recipes,
// connected to that server and showing its Services view. `close` stops all of it.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { closeDevice, openDevice, startCloudDouble, type CloudDouble, type Device } from "./cloud.js";
import { startServerWithFakes, type ServerWithFakes } from "./serverFakes.js";
import { TEST_PASSWORD, TEST_USER } from "./sshd.js";
import type { Session } from "./webdriver.js";
import { addServer, byTestId, connectRow, openSessionState, trustHostKey } from "./ui.js";

export interface ServicesRig {
  folder: string;
  cloud: CloudDouble;
  fakes: ServerWithFakes;
  d: Device;
  s: Session;
  /** Replaces what the double's catalogue serves (testenv/cloud_double.py says what an entry holds). */
  publish(packages: object[]): void;
  close(): Promise<void>;
}

export async function servicesRig(name: string, recipes: Record<string, string>, options: { sudoPassword?: string } = {}): Promise<ServicesRig> {
  const folder = mkdtempSync(`/tmp/kavrin-e2e-${name}-`);
  let fakes: ServerWithFakes | undefined;
  let cloud: CloudDouble | undefined;
  let d: Device | undefined;
  const close = async () => {
    await closeDevice(d);
    cloud?.stop();
    await fakes?.close();
    rmSync(folder, { recursive: true, force: true });
  };
  try {
    fakes = await startServerWithFakes();
    cloud = await startCloudDouble(folder);
    const key = readFileSync(join(cloud.state, "catalogue_pubkey"), "utf8").trim();
    // The user's recipes folder, filled before the window starts.
    const data = mkdtempSync(join(folder, "data-"));
    const dir = join(data, "app.kavrin.desktop", "recipes");
    mkdirSync(dir, { recursive: true });
    for (const [id, text] of Object.entries(recipes)) writeFileSync(join(dir, `${id}.yaml`), text);
    d = await openDevice(folder, name, cloud.origin, { XDG_DATA_HOME: data, KAVRIN_TEST_CATALOGUE_PUBLIC_KEY: key });
    const s = d.s;
    await addServer(s, { label: "target", host: "127.0.0.1", port: fakes.server.port, username: TEST_USER, password: TEST_PASSWORD, ...options });
    await connectRow(s, "target");
    await trustHostKey(s);
    const state = await openSessionState(s, "target");
    if (state.connection !== "live") throw new Error(`the session is ${state.connection}`);
    await s.click(await s.find(byTestId("session-view-services")));
    const state0 = cloud.state;
    return { folder, cloud, fakes, d, s, publish: (p) => writeFileSync(join(state0, "catalogue.json"), JSON.stringify(p)), close };
  } catch (err) {
    await close();
    throw err;
  }
}
