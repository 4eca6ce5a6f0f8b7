// A loopback OpenSSH server whose test user sees the fake server tools of testenv/fakes (apt-get,
// systemctl, docker, journalctl, df …, installed in /usr/local/sbin by make-users): sshd's SetEnv puts
// /usr/local/sbin first on the user's PATH and names a scenario folder of this server's own in
// KAVRIN_FAKE_HOME, where the fakes log each call (log.jsonl) and read their answers (<tool>.json).
// Calls from anything else on the machine go to the real programs.
import { chmodSync, existsSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Sshd, TEST_USER, type SshdOptions } from "./sshd.js";

export interface FakeCall {
  tool: string;
  argv: string[];
  uid: number;
  [field: string]: unknown;
}

export interface ServerWithFakes {
  server: Sshd;
  /** The scenario folder (KAVRIN_FAKE_HOME). */
  home: string;
  /** Every fake call so far, oldest first. */
  calls(tool?: string): FakeCall[];
  /** Sets a fake's scenario; written whole and renamed in, as the fake reads it at any moment. */
  scenario(tool: string, value: unknown): void;
  close(): Promise<void>;
}

export const FAKES_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

export async function startServerWithFakes(options: SshdOptions = {}): Promise<ServerWithFakes> {
  const home = mkdtempSync("/tmp/kavrin-e2e-fakes-");
  // The fakes run as the test user and, through sudo, as root: both write here.
  chmodSync(home, 0o777);
  const extra = [options.extra ?? "", `Match User ${TEST_USER}\n  SetEnv PATH=${FAKES_PATH} KAVRIN_FAKE_HOME=${home}`].filter(Boolean).join("\n");
  const server = await Sshd.start({ ...options, extra });
  return {
    server,
    home,
    calls: (tool) => {
      const file = join(home, "log.jsonl");
      if (!existsSync(file)) return [];
      const all = readFileSync(file, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((l) => JSON.parse(l) as FakeCall);
      return tool ? all.filter((c) => c.tool === tool) : all;
    },
    scenario: (tool, value) => {
      const file = join(home, `${tool}.json`);
      writeFileSync(`${file}.test`, JSON.stringify(value), { mode: 0o666 });
      renameSync(`${file}.test`, file);
    },
    close: async () => {
      await server.close();
      rmSync(home, { recursive: true, force: true });
    },
  };
}
