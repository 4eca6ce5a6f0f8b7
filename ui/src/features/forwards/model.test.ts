import { describe, expect, it } from "vitest";
import { tunnel } from "./testKit";
import { INITIAL_FORM, KIND_LABELS, readForm, specOf, tunnelRow, withSpec, withoutSpecs, type ForwardForm } from "./model";

const form = (patch: Partial<ForwardForm>): ForwardForm => ({ ...INITIAL_FORM, ...patch });


describe("the form's reading", () => {
  it.each([
    ["the defaults", {}, { kind: "local", bindHost: "127.0.0.1", bindPort: 8080, targetHost: "127.0.0.1", targetPort: 80 }],
    ["leading digits count", { bindPort: " 8080x" }, { bindPort: 8080 }],
    ["a port above 65535 goes as it is", { bindPort: "70000" }, { bindPort: 70000 }],
    ["blank hosts fall back", { kind: "remote", bindHost: "  ", targetHost: "" }, { kind: "remote", bindHost: "127.0.0.1", targetHost: "127.0.0.1" }],
    ["hosts are trimmed", { bindHost: " 0.0.0.0 ", targetHost: " db.lan " }, { bindHost: "0.0.0.0", targetHost: "db.lan" }],
    ["an unreadable or zero target port is null", { targetPort: "http" }, { targetPort: null }],
    ["a zero target port is null", { targetPort: "0" }, { targetPort: null }],
    ["dynamic sends no target, whatever the hidden fields hold", { kind: "dynamic", targetHost: "x", targetPort: "9" }, { kind: "dynamic", targetHost: null, targetPort: null }],
  ] as const)("%s", (_name, patch, expected) => {
    const r = readForm(form(patch as Partial<ForwardForm>));
    expect(r.ok).toBe(true);
    if (r.ok) expect(r.request).toMatchObject(expected);
  });

  it.each(["", "abc", "0", "-5"])("refuses bind port %j", (bindPort) => {
    expect(readForm(form({ bindPort }))).toEqual({ ok: false, error: "Bind port must be a positive number" });
  });
});

describe("saved specs", () => {
  it("keeps targets only for local and remote, and writes autoStart", () => {
    expect(specOf({ kind: "dynamic", bindHost: "127.0.0.1", bindPort: 1080, targetHost: null, targetPort: null })).toEqual({
      kind: "dynamic",
      bindHost: "127.0.0.1",
      bindPort: 1080,
      autoStart: true,
    });
    expect(specOf({ kind: "local", bindHost: "127.0.0.1", bindPort: 8080, targetHost: "127.0.0.1", targetPort: null })).toMatchObject({
      targetPort: 80,
    });
  });

  it("adds a spec once per kind, bind host and port (an absent bind host is 127.0.0.1)", () => {
    const spec = { kind: "local" as const, bindHost: "127.0.0.1", bindPort: 8080, autoStart: true };
    expect(withSpec(undefined, spec)).toEqual([spec]);
    expect(withSpec([{ kind: "local", bindPort: 8080 }], spec)).toBeNull();
    expect(withSpec([{ kind: "remote", bindPort: 8080 }], spec)).toHaveLength(2);
    expect(withSpec([{ kind: "local", bindHost: "0.0.0.0", bindPort: 8080 }], spec)).toHaveLength(2);
  });

  it("forgets every spec of the kind and port, whatever its bind host", () => {
    const list = [
      { kind: "local" as const, bindHost: "0.0.0.0", bindPort: 8080 },
      { kind: "local" as const, bindPort: 8080 },
      { kind: "remote" as const, bindPort: 8080 },
      { kind: "local" as const, bindPort: 9090 },
    ];
    expect(withoutSpecs(list, { kind: "local", bindPort: 8080 })).toEqual(list.slice(2));
  });
});

describe("a tunnel row", () => {
  it.each([
    ["listening, no connections", {}, "success", "listening"],
    ["one connection", { connections: 1 }, "success", "listening · 1 conn"],
    ["starting", { status: "starting" as const }, "warning", "starting"],
    ["closed in a listed record", { status: "closed" as const, connections: 4 }, "warning", "closed · 4 conn"],
    ["failed shows its error", { status: "failed" as const, error: "Address already in use (os error 98)", connections: 2 }, "danger", "Address already in use (os error 98)"],
  ])("%s", (_name, patch, tone, detail) => {
    const row = tunnelRow(tunnel(patch));
    expect(row.tone).toBe(tone);
    expect(row.detail).toBe(detail);
  });

  it("shows the target only when it has both host and port", () => {
    expect(tunnelRow(tunnel({})).title).toBe(`${KIND_LABELS.local} · 127.0.0.1:8080`);
    expect(tunnelRow(tunnel({})).target).toBe("→ 127.0.0.1:80");
    expect(tunnelRow(tunnel({ kind: "dynamic", targetHost: null, targetPort: null })).target).toBeNull();
    expect(tunnelRow(tunnel({ targetHost: "" })).target).toBeNull();
    expect(tunnelRow(tunnel({ targetPort: 0 })).target).toBeNull();
  });

  it("labels the kinds with a minus sign", () => {
    expect(Object.values(KIND_LABELS)).toEqual(["Local (\u2212L)", "Remote (\u2212R)", "Dynamic SOCKS (\u2212D)"]);
  });
});
