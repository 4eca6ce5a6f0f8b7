import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { gcm } from "@noble/ciphers/aes.js";
import { x25519 } from "@noble/curves/ed25519.js";
import { argon2id } from "@noble/hashes/argon2.js";
import { hkdf } from "@noble/hashes/hkdf.js";
import { sha256 } from "@noble/hashes/sha2.js";
import { entropyToMnemonic } from "@scure/bip39";
import { wordlist } from "@scure/bip39/wordlists/english.js";
import { beforeAll, describe, expect, it } from "vitest";
import { fromBase64, toBase64 } from "@/lib/base64";
import {
  ACCOUNT_WRAP_LABEL,
  checkKdfParameters,
  createConvenienceVault,
  createVault,
  CryptoAuthError,
  decodeRecoveryKit,
  decodeVaultKey,
  decryptIdentityPrivateKey,
  decryptJson,
  decryptMetadata,
  decryptSecret,
  DEFAULT_KDF,
  encodeRecoveryKit,
  encodeVaultKey,
  encryptIdentityPrivateKey,
  encryptJson,
  encryptMetadata,
  encryptSecret,
  generateIdentityKeyPair,
  IDENTITY_LABEL,
  identityPublicKeysMatch,
  isCryptoAuthError,
  KdfParametersError,
  openBox,
  PASSWORD_WRAP_LABEL,
  randomBytes,
  sealBox,
  SEALED_BOX_LABEL,
  unlockVault,
  unlockVaultWithAccountPassword,
  unwrapVaultProtection,
  VERIFIER_TEXT,
  verifyKey,
  wrapVaultWithAccountPassword,
  wrapVaultWithPassword,
  type KdfCost,
  type VaultParametersDraft,
} from "./vault";

// The cheapest cost the bounds admit; only one test runs the default cost.
const CHEAP_KDF: KdfCost = { kdfMemoryKib: 8192, kdfIterations: 1, kdfParallelism: 1 };

const hex = (h: string) => Uint8Array.from(h.match(/../g)!.map((b) => parseInt(b, 16)));
const toHex = (b: Uint8Array) => Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
const fill = (n: number, v: number) => new Uint8Array(n).fill(v);

describe("published vectors", () => {
  it("Argon2id, RFC 9106 section 5.3", () => {
    const tag = argon2id(fill(32, 1), fill(16, 2), { t: 3, m: 32, p: 4, dkLen: 32, key: fill(8, 3), personalization: fill(12, 4) });
    expect(toHex(tag)).toBe("0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
  });

  it.each([
    {
      name: "case 1",
      ikm: "0b".repeat(22),
      salt: "000102030405060708090a0b0c",
      info: "f0f1f2f3f4f5f6f7f8f9",
      okm: "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865",
    },
    {
      name: "case 3 (no salt, no info)",
      ikm: "0b".repeat(22),
      salt: "",
      info: "",
      okm: "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8",
    },
  ])("HKDF-SHA256, RFC 5869 $name", ({ ikm, salt, info, okm }) => {
    const out = hkdf(sha256, hex(ikm), salt ? hex(salt) : undefined, info ? hex(info) : undefined, 42);
    expect(toHex(out)).toBe(okm);
  });

  it("X25519, RFC 7748 section 6.1", () => {
    const alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    expect(toHex(x25519.getPublicKey(alice))).toBe("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    expect(toHex(x25519.getPublicKey(bob))).toBe("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    expect(toHex(x25519.getSharedSecret(alice, x25519.getPublicKey(bob)))).toBe(shared);
    expect(toHex(x25519.getSharedSecret(bob, x25519.getPublicKey(alice)))).toBe(shared);
  });

  it.each([
    ["00", "abandon ".repeat(23) + "art"],
    ["7f", "legal winner thank year wave sausage worth useful ".repeat(3).trim().replace(/useful$/, "title")],
    ["80", "letter advice cage absurd amount doctor acoustic avoid ".repeat(3).trim().replace(/avoid$/, "bless")],
    ["ff", "zoo ".repeat(23) + "vote"],
  ])("BIP39 24 words for entropy %s×32, and back", (byte, words) => {
    const key = hex(byte.repeat(32));
    expect(encodeRecoveryKit(key)).toBe(words);
    expect(decodeRecoveryKit(words)).toEqual(key);
  });
});

describe("labels", () => {
  it("have the fixed byte lengths", () => {
    const len = (s: string) => new TextEncoder().encode(s).length;
    expect([VERIFIER_TEXT, PASSWORD_WRAP_LABEL, ACCOUNT_WRAP_LABEL, IDENTITY_LABEL, SEALED_BOX_LABEL].map(len)).toEqual([15, 23, 22, 18, 20]);
    for (const l of [VERIFIER_TEXT, PASSWORD_WRAP_LABEL, ACCOUNT_WRAP_LABEL, IDENTITY_LABEL, SEALED_BOX_LABEL]) {
      expect(l).toMatch(/^kavrin\.[a-z.]+\.v1$/);
    }
  });
});

describe("sealed records", () => {
  const key = randomBytes(32);

  it("seal with a fresh nonce each time; both texts open", () => {
    const secret = { password: "hunter2", sudoPassword: "s3cret" };
    const a = encryptSecret(key, "server-a", secret);
    const b = encryptSecret(key, "server-a", secret);
    expect(a).not.toBe(b);
    expect(decryptSecret(key, "server-a", a)).toEqual(secret);
    expect(decryptSecret(key, "server-a", b)).toEqual(secret);
    // nonce 12 + plaintext + tag 16
    expect(fromBase64(a).length).toBe(12 + JSON.stringify(secret).length + 16);
  });

  it("bind the record id: a secret moved to another record fails authentication", () => {
    const sealed = encryptSecret(key, "server-a", { password: "x" });
    expect(() => decryptSecret(key, "server-b", sealed)).toThrow(CryptoAuthError);
    const meta = encryptMetadata(key, "server-a", { label: "db", host: "10.0.0.5", port: 22, username: "root", tags: [], color: "", notes: "", startPath: "", options: {} });
    expect(decryptMetadata(key, "server-a", meta).host).toBe("10.0.0.5");
    expect(() => decryptMetadata(key, "server-b", meta)).toThrow(CryptoAuthError);
  });

  it.each([
    ["a wrong key", (s: string) => decryptJson(randomBytes(32), "id", s)],
    [
      "an altered byte",
      (s: string) => {
        const b = fromBase64(s);
        b[20] ^= 1;
        return decryptJson(key, "id", toBase64(b));
      },
    ],
    ["a truncated tag", (s: string) => decryptJson(key, "id", toBase64(fromBase64(s).subarray(0, 20)))],
  ])("fail with CryptoAuthError under %s, keeping the cipher's error as cause", (_, attempt) => {
    const sealed = encryptJson(key, "id", { a: 1 });
    let caught: unknown;
    try {
      attempt(sealed);
    } catch (err) {
      caught = err;
    }
    expect(caught).toBeInstanceOf(CryptoAuthError);
    expect((caught as Error).message).toBe(
      "Could not unlock a shared-workspace key. If the vault was reset, the owner needs to re-share the folder.",
    );
    expect((caught as Error).cause).toBeInstanceOf(Error);
    expect(isCryptoAuthError(caught)).toBe(true);
  });

  it("handle empty and too-short texts as the format says", () => {
    expect(decryptSecret(key, "id", "")).toEqual({});
    expect(() => decryptJson(key, "id", "")).toThrow("Ciphertext is empty.");
    let err: unknown;
    try {
      decryptJson(key, "id", toBase64(new Uint8Array(12)));
    } catch (e) {
      err = e;
    }
    expect((err as Error).message).toBe("Ciphertext is too short to contain a nonce.");
    expect(isCryptoAuthError(err)).toBe(true);
    expect(() => decryptJson(key, "id", "not base64!")).toThrow();
  });

  it("reject a sealed value whose plaintext is not JSON with the reader's error", () => {
    const nonce = randomBytes(12);
    const ct = gcm(key, nonce, new TextEncoder().encode("id")).encrypt(new TextEncoder().encode("{oops"));
    const text = toBase64(new Uint8Array([...nonce, ...ct]));
    expect(() => decryptJson(key, "id", text)).toThrow(SyntaxError);
  });

  it("classify errors by message as well", () => {
    expect(isCryptoAuthError(new Error("aes/gcm: invalid ghash tag"))).toBe(true);
    expect(isCryptoAuthError(new Error("Sealed box is too short."))).toBe(true);
    expect(isCryptoAuthError(new Error("something else"))).toBe(false);
    expect(isCryptoAuthError(null)).toBe(false);
  });
});

describe("keys, wraps and unlocking", () => {
  it("encode and decode vault keys of exactly 32 bytes", () => {
    const key = randomBytes(32);
    expect(decodeVaultKey(encodeVaultKey(key))).toEqual(key);
    expect(decodeVaultKey(toBase64(randomBytes(31)))).toBeNull();
    expect(decodeVaultKey(toBase64(randomBytes(33)))).toBeNull();
    expect(decodeVaultKey("%%%")).toBeNull();
  });

  it("a convenience vault has a verifier, level off and no wraps", () => {
    const { parameters, key } = createConvenienceVault();
    expect(parameters).toMatchObject({ kdf: "argon2id", kdfMemoryKib: 65536, kdfIterations: 3, kdfParallelism: 1, protectionLevel: "off", passwordWrappedKey: "", wrappedVaultKey: "", accountWrapSalt: "" });
    expect(fromBase64(parameters.kdfSalt)).toHaveLength(16);
    expect(verifyKey(key, parameters)).toBe(true);
    expect(verifyKey(randomBytes(32), parameters)).toBe(false);
  });

  it("createVault unlocks with the right secret only, at the stored cost", async () => {
    const { parameters, key } = await createVault("correct horse", "medium", CHEAP_KDF);
    expect(parameters.protectionLevel).toBe("medium");
    expect(parameters.kdfMemoryKib).toBe(8192);
    expect(await unlockVault("correct horse", parameters)).toEqual(key);
    expect(await unlockVault("wrong horse", parameters)).toBeNull();
  });

  it("an older derived vault (no password wrap) opens to the master-secret key", async () => {
    const salt = toBase64(randomBytes(16));
    const derived = argon2id(new TextEncoder().encode("legacy pw"), fromBase64(salt), { m: 8192, t: 1, p: 1, dkLen: 32 });
    const { parameters } = createConvenienceVault(CHEAP_KDF);
    const legacy: VaultParametersDraft = {
      ...parameters,
      kdfSalt: salt,
      protectionLevel: "high",
      verifier: encryptJsonless(derived),
    };
    expect(await unlockVault("legacy pw", legacy)).toEqual(derived);
    expect(await unlockVault("other", legacy)).toBeNull();
  });

  it("rewrapping keeps the key and the verifier; unwrapping keeps the account wrap", async () => {
    const { parameters, key } = await createVault("first secret", "high", CHEAP_KDF);
    const account = await wrapVaultWithAccountPassword(key, "account pw", parameters);
    const withAccount = { ...parameters, ...account };
    const rewrapped = await wrapVaultWithPassword(key, "second secret", "medium", withAccount, CHEAP_KDF);
    expect(rewrapped.verifier).toBe(parameters.verifier);
    expect(rewrapped.kdfSalt).not.toBe(parameters.kdfSalt);
    expect(rewrapped.wrappedVaultKey).toBe(account.wrappedVaultKey);
    expect(await unlockVault("second secret", rewrapped)).toEqual(key);
    expect(await unlockVault("first secret", rewrapped)).toBeNull();

    const off = unwrapVaultProtection(rewrapped);
    expect(off).toMatchObject({ protectionLevel: "off", passwordWrappedKey: "", accountWrapSalt: account.accountWrapSalt, verifier: parameters.verifier });
    expect(await unlockVaultWithAccountPassword("account pw", off)).toEqual(key);
    expect(await unlockVaultWithAccountPassword("nope", off)).toBeNull();
    expect(await unlockVaultWithAccountPassword("account pw", { ...off, wrappedVaultKey: "" })).toBeNull();
  });

  it("the default cost (64 MiB, 3 passes) derives and unlocks", async () => {
    const { parameters, key } = await createVault("default cost secret", "high");
    expect(parameters).toMatchObject({ kdfMemoryKib: DEFAULT_KDF.kdfMemoryKib, kdfIterations: 3, kdfParallelism: 1 });
    const started = performance.now();
    expect(await unlockVault("default cost secret", parameters)).toEqual(key);
    console.info(`vault unlock at the default Argon2id cost: ${Math.round(performance.now() - started)} ms`);
  }, 60000);
});

// A verifier sealed under a key without AAD, as the older derived vaults have.
function encryptJsonless(key: Uint8Array): string {
  const nonce = randomBytes(12);
  const ct = gcm(key, nonce).encrypt(new TextEncoder().encode(VERIFIER_TEXT));
  return toBase64(new Uint8Array([...nonce, ...ct]));
}

describe("bounded key derivation", () => {
  const base = () => createConvenienceVault(CHEAP_KDF).parameters;

  it.each([
    ["memory too small", { kdfMemoryKib: 64 }],
    ["memory too large", { kdfMemoryKib: 4 * 1024 * 1024 }],
    ["no passes", { kdfIterations: 0 }],
    ["too many passes", { kdfIterations: 1000 }],
    ["too much work", { kdfMemoryKib: 262144, kdfIterations: 10 }],
    ["too many lanes", { kdfParallelism: 64 }],
    ["a fractional value", { kdfIterations: 2.5 }],
    ["a text value", { kdfMemoryKib: "65536" as unknown as number }],
    ["an unknown algorithm", { kdf: "scrypt" }],
    ["a short salt", { kdfSalt: toBase64(randomBytes(4)) }],
  ])("refuses %s before deriving anything", async (_, change) => {
    const bad = { ...base(), ...change } as VaultParametersDraft;
    expect(() => checkKdfParameters(bad)).toThrow(KdfParametersError);
    await expect(unlockVault("anything", bad)).rejects.toThrow(KdfParametersError);
    await expect(unlockVaultWithAccountPassword("x", { ...bad, wrappedVaultKey: "a", accountWrapSalt: toBase64(randomBytes(16)) })).rejects.toThrow(KdfParametersError);
  });

  it("accepts the default and the cheapest admitted cost", () => {
    expect(() => checkKdfParameters(createConvenienceVault().parameters)).not.toThrow();
    expect(() => checkKdfParameters(base())).not.toThrow();
  });

  it("names the offending values in the message", () => {
    expect(() => checkKdfParameters({ ...base(), kdfMemoryKib: 4 })).toThrow(/outside the safe range \(memory 4 KiB, 1 passes, 1 lanes\)/);
  });
});

describe("recovery kit", () => {
  const key = randomBytes(32);
  const kit = encodeRecoveryKit(key);

  it("is 24 words and tolerates blanks and line breaks", () => {
    expect(kit.split(" ")).toHaveLength(24);
    const messy = `  ${kit.split(" ").slice(0, 12).join("   ")}\n${kit.split(" ").slice(12).join("\t ")}  `;
    expect(decodeRecoveryKit(messy)).toEqual(key);
    expect(decodeRecoveryKit(kit.toUpperCase())).toEqual(key);
  });

  it("rejects a wrong checksum and unknown words", () => {
    const words = kit.split(" ");
    const wrong = [...words.slice(0, 23), words[23] === "zoo" ? "abandon" : "zoo"].join(" ");
    expect(decodeRecoveryKit(wrong)).toBeNull();
    expect(decodeRecoveryKit([...words.slice(0, 23), "notaword"].join(" "))).toBeNull();
  });

  it("reads kits of the older hexadecimal form", () => {
    const h = toHex(key);
    const dashed = h.match(/.{8}/g)!.join("-");
    expect(decodeRecoveryKit(dashed)).toEqual(key);
    expect(decodeRecoveryKit(dashed.slice(0, -2))).toBeNull();
  });

  it("needs exactly 32 key bytes; a valid 12-word mnemonic is no vault key", () => {
    expect(() => encodeRecoveryKit(randomBytes(16))).toThrow("Recovery kit requires a 32-byte vault key.");
    const twelve = entropyToMnemonic(randomBytes(16), wordlist);
    expect(decodeRecoveryKit(twelve)).toHaveLength(16);
  });
});

describe("identity and sealed boxes", () => {
  it("identity keys match their public key and seal under the vault key", async () => {
    const id = await generateIdentityKeyPair();
    expect(fromBase64(id.publicKey)).toHaveLength(32);
    expect(await identityPublicKeysMatch(id.privateKey, id.publicKey)).toBe(true);
    expect(await identityPublicKeysMatch(id.privateKey, (await generateIdentityKeyPair()).publicKey)).toBe(false);
    expect(await identityPublicKeysMatch(new Uint8Array(3), id.publicKey)).toBe(false);
    const vaultKey = randomBytes(32);
    const sealed = encryptIdentityPrivateKey(vaultKey, id.privateKey);
    expect(decryptIdentityPrivateKey(vaultKey, sealed)).toEqual(id.privateKey);
    expect(() => decryptIdentityPrivateKey(randomBytes(32), sealed)).toThrow(CryptoAuthError);
  });

  it("a sealed box opens for its recipient only", async () => {
    const alice = await generateIdentityKeyPair();
    const bob = await generateIdentityKeyPair();
    const payload = randomBytes(32);
    const box = sealBox(alice.publicKey, payload);
    expect(fromBase64(box)).toHaveLength(32 + 12 + 32 + 16);
    expect(openBox(alice.privateKey, box)).toEqual(payload);
    expect(() => openBox(bob.privateKey, box)).toThrow(CryptoAuthError);
    expect(() => openBox(alice.privateKey, toBase64(new Uint8Array(44)))).toThrow("Sealed box is too short.");
  });
});

// ---- cross-checks with an independent implementation --------------------------------

const PYTHON = "/usr/bin/python3";
const hasModule = (m: string) => {
  if (!existsSync(PYTHON)) return false;
  try {
    execFileSync(PYTHON, ["-c", `import ${m}`], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
};
// The cross-checks are the only independent proof of the formats, so a missing module fails them
// with what to install instead of skipping them unseen.
const requireModule = (m: string, pkg: string) => {
  if (!hasModule(m)) throw new Error(`${PYTHON} cannot import ${m}: install ${pkg} (scripts/setup-deps does)`);
};

const py = (script: string, input: unknown): Record<string, string> =>
  JSON.parse(execFileSync(PYTHON, ["-c", script], { input: JSON.stringify(input), encoding: "utf8" }));

const PY_CRYPTO = String.raw`
import sys, json, base64, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives import hashes, serialization
b64d, b64e = base64.b64decode, lambda b: base64.b64encode(b).decode()
req = json.load(sys.stdin)
key = b64d(req["key"])
rec = b64d(req["sealed"])
opened = AESGCM(key).decrypt(rec[:12], rec[12:], req["aad"].encode())
nonce = os.urandom(12)
resealed = b64e(nonce + AESGCM(key).encrypt(nonce, req["plain"].encode(), req["aad"].encode()))
def box_key(shared):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=req["label"].encode()).derive(shared)
priv = X25519PrivateKey.from_private_bytes(b64d(req["boxPrivate"]))
box = b64d(req["box"])
shared = priv.exchange(X25519PublicKey.from_public_bytes(box[:32]))
box_plain = AESGCM(box_key(shared)).decrypt(box[32:44], box[44:], None)
eph = X25519PrivateKey.generate()
shared2 = eph.exchange(X25519PublicKey.from_public_bytes(b64d(req["boxPublic"])))
n2 = os.urandom(12)
eph_pub = eph.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
box2 = b64e(eph_pub + n2 + AESGCM(box_key(shared2)).encrypt(n2, req["plain"].encode(), None))
print(json.dumps({"opened": opened.decode(), "resealed": resealed, "boxPlain": b64e(box_plain), "box": box2}))
`;

const PY_ARGON2 = String.raw`
import sys, json, base64
from argon2.low_level import hash_secret_raw, Type
req = json.load(sys.stdin)
out = hash_secret_raw(req["secret"].encode(), base64.b64decode(req["salt"]), time_cost=req["t"], memory_cost=req["m"], parallelism=req["p"], hash_len=32, type=Type.ID)
print(json.dumps({"key": base64.b64encode(out).decode()}))
`;

describe("cross-check with python3-cryptography", () => {
  beforeAll(() => requireModule("cryptography", "python3-cryptography"));
  it("sealed records and sealed boxes open both ways", async () => {
    const key = randomBytes(32);
    const sealed = encryptJson(key, "rec-1", { password: "pä55" });
    const recipient = await generateIdentityKeyPair();
    const jsBox = sealBox(recipient.publicKey, new TextEncoder().encode("box payload"));
    const out = py(PY_CRYPTO, {
      key: toBase64(key),
      sealed,
      aad: "rec-1",
      plain: JSON.stringify({ sudoPassword: "from python" }),
      label: SEALED_BOX_LABEL,
      boxPrivate: toBase64(recipient.privateKey),
      box: jsBox,
      boxPublic: recipient.publicKey,
    });
    expect(JSON.parse(out.opened)).toEqual({ password: "pä55" });
    expect(decryptSecret(key, "rec-1", out.resealed)).toEqual({ sudoPassword: "from python" });
    expect(() => decryptSecret(key, "rec-2", out.resealed)).toThrow(CryptoAuthError);
    expect(new TextDecoder().decode(fromBase64(out.boxPlain))).toBe("box payload");
    expect(new TextDecoder().decode(openBox(recipient.privateKey, out.box))).toBe(JSON.stringify({ sudoPassword: "from python" }));
  });
});

describe("cross-check with python3-argon2", () => {
  beforeAll(() => requireModule("argon2", "python3-argon2"));
  it("a password wrap opens under the key the reference Argon2id derives", async () => {
    const { parameters, key } = await createVault("cross-checked pw", "medium", { kdfMemoryKib: 8192, kdfIterations: 2, kdfParallelism: 2 });
    const derived = fromBase64(py(PY_ARGON2, { secret: "cross-checked pw", salt: parameters.kdfSalt, t: 2, m: 8192, p: 2 }).key);
    const wrap = fromBase64(parameters.passwordWrappedKey);
    const opened = gcm(derived, wrap.subarray(0, 12), new TextEncoder().encode(PASSWORD_WRAP_LABEL)).decrypt(wrap.subarray(12));
    expect(opened).toEqual(key);
  });
});
