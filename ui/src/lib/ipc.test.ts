import { describe, expect, it } from "vitest";
import { errorMessage, hostKeyPrompt, isCoreError } from "./ipc";

const unknownKey = (data: Record<string, unknown> | null) => ({ kind: "host_key_unknown", message: "Unknown host key", data });
const mismatch = (data: Record<string, unknown>) => ({ kind: "host_key_mismatch", message: "Host key changed", data });

describe("reading the core's errors", () => {
  it.each([
    ["a core error", { kind: "io", message: "No such file", data: null }, true, "No such file"],
    ["a refusal text of the command frame", "Command ssh_nope not found", false, "Command ssh_nope not found"],
    ["an exception", new Error("boom"), false, "boom"],
    ["null", null, false, "null"],
    ["an object without a text message", { kind: "io", message: 3 }, false, "[object Object]"],
    ["a number", 42, false, "42"],
  ])("%s", (_l, value, core, message) => {
    expect(isCoreError(value)).toBe(core);
    expect(errorMessage(value)).toBe(message);
  });

  it.each([
    ["unknown key", unknownKey({ host: "h", port: 22, fingerprint: "SHA256:a", keyType: "ssh-ed25519" }), { host: "h", port: 22, fingerprint: "SHA256:a", keyType: "ssh-ed25519" }],
    ["unknown key without keyType", unknownKey({ host: "h", port: 2222, fingerprint: "SHA256:a" }), { host: "h", port: 2222, fingerprint: "SHA256:a", keyType: "" }],
    ["port given as text", unknownKey({ host: "h", port: "22", fingerprint: "SHA256:a" }), null],
    ["no data", unknownKey(null), null],
    ["changed key", mismatch({ host: "h", port: 22, expected: "SHA256:old", received: "SHA256:new", keyType: "ssh-rsa" }), { host: "h", port: 22, fingerprint: "SHA256:new", keyType: "ssh-rsa", expected: "SHA256:old" }],
    ["changed key without expected", mismatch({ host: "h", port: 22, received: "SHA256:new" }), null],
    ["an auth error", { kind: "auth", message: "Authentication failed", data: { user: "u", hint: "x", host: "h", port: 22 } }, null],
    ["a refusal text", "Command nope not found", null],
  ])("hostKeyPrompt: %s", (_l, value, expected) => {
    expect(hostKeyPrompt(value)).toEqual(expected);
  });
});
