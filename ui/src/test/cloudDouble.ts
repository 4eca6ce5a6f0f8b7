// The cloud service's test double (testenv/release_double.py) for the interface's tests: started on a
// free port in its own folder, reached over loopback HTTP the way the shell would, stopped by pid.
import { spawn, type ChildProcess } from "node:child_process";
import { createHmac } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import type { Transport } from "@/lib/api";

const SCRIPT = path.resolve(__dirname, "../../../testenv/release_double.py");

export interface CloudDouble {
  origin: string;
  dir: string;
  transport: Transport;
  requests(): string[];
  faults(list: unknown[]): void;
  stop(): Promise<void>;
}

export function httpTransport(origin: string): Transport {
  return (method, p, headers, body) =>
    new Promise((resolve, reject) => {
      const req = http.request(`${origin}${p}`, { method, headers: body === null ? headers : { ...headers, "Content-Length": Buffer.byteLength(body) } }, (res) => {
        const chunks: Buffer[] = [];
        res.on("data", (c: Buffer) => chunks.push(c));
        res.on("end", () => resolve({ status: res.statusCode ?? 0, body: Buffer.concat(chunks).toString("utf8") }));
      });
      req.on("error", (e) => reject(`network error: ${e.message}`));
      if (body !== null) req.write(body);
      req.end();
    });
}

export async function startCloudDouble(): Promise<CloudDouble> {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kavrin-cloud-"));
  const child: ChildProcess = spawn("python3", [SCRIPT, dir], { stdio: ["ignore", "ignore", "inherit"] });
  const deadline = Date.now() + 30_000;
  while (!fs.existsSync(path.join(dir, "port"))) {
    if (child.exitCode !== null) throw new Error(`the cloud double exited (${child.exitCode})`);
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error("the cloud double did not start");
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  const origin = `http://127.0.0.1:${fs.readFileSync(path.join(dir, "port"), "utf8").trim()}`;
  return {
    origin,
    dir,
    transport: httpTransport(origin),
    requests: () => {
      const f = path.join(dir, "requests.log");
      return fs.existsSync(f) ? fs.readFileSync(f, "utf8").split("\n").filter(Boolean) : [];
    },
    faults: (list) => fs.writeFileSync(path.join(dir, "faults.json"), JSON.stringify(list)),
    stop: () =>
      new Promise<void>((resolve) => {
        child.once("exit", () => {
          fs.rmSync(dir, { recursive: true, force: true });
          resolve();
        });
        child.kill("SIGTERM");
      }),
  };
}

/** The current code of a base32 two-factor secret (RFC 6238: SHA-1, 30 s, 6 digits). */
export function totpCode(secret: string, at: number = Date.now()): string {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const ch of secret.replace(/=+$/, "").toUpperCase()) bits += alphabet.indexOf(ch).toString(2).padStart(5, "0");
  const key = Buffer.from((bits.match(/.{8}/g) ?? []).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 30_000)));
  const mac = createHmac("sha1", key).update(counter).digest();
  const off = mac[mac.length - 1]! & 0x0f;
  return String((mac.readUInt32BE(off) & 0x7fffffff) % 1_000_000).padStart(6, "0");
}

/** The two-factor secret the double handed out for an e-mail. */
export function totpSecretOf(double: CloudDouble, email: string): string {
  return JSON.parse(fs.readFileSync(path.join(double.dir, "totp.json"), "utf8"))[email];
}
