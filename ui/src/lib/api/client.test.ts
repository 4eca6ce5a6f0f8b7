import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startCloudDouble, type CloudDouble } from "@/test/cloudDouble";
import { ApiClient, readAnswer, type Transport } from "./client";
import {
  ApiRequestError,
  isAuthSessionError,
  isConnectivityFailure,
  isInvalidRefreshError,
  isNotFoundError,
  isUnauthenticatedError,
} from "./errors";
import { keysToCamel, keysToSnake, toCamel, toSnake } from "./keys";

describe("key conversion", () => {
  it("converts every key at every depth and passes the values of user-data keys through", () => {
    expect(toSnake("kdfMemoryKib")).toBe("kdf_memory_kib");
    expect(toCamel("kdf_memory_kib")).toBe("kdfMemoryKib");
    expect(toCamel("ipv6_address_2fa")).toBe("ipv6Address2fa");
    const out = keysToSnake({
      deployTargets: [{ lastDeployedAt: 1, nested: { innerKey: [{ deepKey: true }] } }],
      toolCalls: [{ toolCallId: "x" }],
      options: { startup_commands: ["a"], keepMe: 1 },
      environment: { MY_VAR: "1", camelVar: "2" },
      details: { someField: ["m"] },
      applied: { deploy_targets: ["a"] },
      tools: { aTool: {} },
      parameters: { kdfSalt: "s" },
      properties: { aProp: 1 },
    });
    expect(out).toEqual({
      deploy_targets: [{ last_deployed_at: 1, nested: { inner_key: [{ deep_key: true }] } }],
      tool_calls: [{ toolCallId: "x" }],
      options: { startup_commands: ["a"], keepMe: 1 },
      environment: { MY_VAR: "1", camelVar: "2" },
      details: { someField: ["m"] },
      applied: { deploy_targets: ["a"] },
      tools: { aTool: {} },
      parameters: { kdfSalt: "s" },
      properties: { aProp: 1 },
    });
    // Incoming tool_calls is not a pass-through name before conversion: its contents are converted.
    expect(keysToCamel({ tool_calls: [{ tool_call_id: "x" }], applied: { git_checkouts: ["b"] }, options: { a_b: 1 }, a_list: [{ b_c: null }] })).toEqual({
      toolCalls: [{ toolCallId: "x" }],
      applied: { git_checkouts: ["b"] },
      options: { a_b: 1 },
      aList: [{ bC: null }],
    });
  });
});

describe("reading answers", () => {
  const read = (status: number, body: string) => {
    try {
      return readAnswer({ status, body });
    } catch (e) {
      return e as ApiRequestError;
    }
  };
  it("turns every failure into an ApiRequestError with the service's code and message", () => {
    const cases: [number, string, { code: string; message: string; status: number } | unknown][] = [
      [401, "<html>nope</html>", { status: 401, code: "unauthenticated", message: "<html>nope</html>" }],
      [500, "", { status: 500, code: "unknown", message: "Internal Server Error" }],
      [418, "", { status: 418, code: "unknown", message: "Request failed." }],
      [502, "  ", { status: 502, code: "unknown", message: "Bad Gateway" }],
      [400, '{"error":{"code":"invalid","message":"Bad email","details":{"email":["x"]}}}', { status: 400, code: "invalid", message: "Bad email" }],
    ];
    for (const [status, body, want] of cases) expect(read(status, body), `${status} ${body}`).toMatchObject(want as object);
    expect((read(400, '{"error":{"code":"invalid","message":"m","details":{"email":["x"]}}}') as ApiRequestError).details).toEqual({ email: ["x"] });
    expect(read(204, "")).toBeUndefined();
    expect(read(200, '{"a_b":{"c_d":1}}')).toEqual({ aB: { cD: 1 } });
  });

  it("classifies authentication, refresh and connectivity failures", () => {
    const e = (status: number, code = "x", message = "m", details?: Record<string, string[]>) => new ApiRequestError(status, code, message, details);
    expect(isUnauthenticatedError(e(401))).toBe(true);
    expect(isUnauthenticatedError(e(403, "unauthenticated"))).toBe(true);
    expect(isNotFoundError(e(200, "not_found"))).toBe(true);
    expect(isInvalidRefreshError(e(400, "invalid", "Refresh token is expired"))).toBe(true);
    expect(isInvalidRefreshError(e(400, "invalid", "m", { refresh: ["The refresh token does not belong to this user"] }))).toBe(true);
    expect(isInvalidRefreshError(e(400, "invalid", "Token is invalid"))).toBe(false);
    expect(isInvalidRefreshError(new Error("refresh token_not_valid"))).toBe(true);
    expect(isAuthSessionError(e(401))).toBe(true);
    for (const c of [e(503), e(504), new TypeError("x"), new Error("network error: Connection refused"), "Failed to fetch"]) expect(isConnectivityFailure(c)).toBe(true);
    for (const c of [e(500), e(401), new Error("Invalid email")]) expect(isConnectivityFailure(c)).toBe(false);
  });
});

describe("tokens and the one refresh", () => {
  it("keeps the old refresh token when the refresh answer has none, and drops both when it fails", async () => {
    const sent: string[] = [];
    let refreshOk = true;
    const transport: Transport = async (method, path, headers) => {
      sent.push(`${method} ${path} ${headers.Authorization ?? "-"}`);
      if (path === "/api/v1/auth/refresh") return refreshOk ? { status: 200, body: '{"access":"a2"}' } : { status: 401, body: "" };
      return headers.Authorization === "Bearer a2" ? { status: 200, body: '{"ok_now":true}' } : { status: 401, body: "" };
    };
    const c = new ApiClient();
    c.transport = transport;
    const heard: unknown[] = [];
    c.onTokens = (t) => heard.push(t);
    c.onExpired = vi.fn();
    c.setTokens({ access: "a1", refresh: "r1" });
    expect(await c.request("/api/v1/x")).toEqual({ okNow: true });
    expect(c.getTokens()).toEqual({ access: "a2", refresh: "r1" });
    expect(heard).toEqual([{ access: "a2", refresh: "r1" }]);

    refreshOk = false;
    c.setTokens({ access: "a1", refresh: "r1" });
    await expect(c.request("/api/v1/x")).rejects.toMatchObject({ status: 401 });
    expect(c.getTokens()).toBeNull();
    expect(c.onExpired).toHaveBeenCalledTimes(1);
    // Without a token nothing carries a bearer; auth:false never refreshes.
    sent.length = 0;
    await expect(c.request("/api/v1/x", { auth: false })).rejects.toMatchObject({ status: 401 });
    expect(sent).toEqual(["GET /api/v1/x -"]);
  });

  describe("against the service", () => {
    let double: CloudDouble;
    let client: ApiClient;
    beforeAll(async () => {
      double = await startCloudDouble();
    });
    afterAll(() => double.stop());
    beforeEach(async () => {
      client = new ApiClient();
      client.transport = double.transport;
      double.faults([]);
    });

    async function signedUp(email: string) {
      const pair = await client.request<{ access: string; refresh: string }>("/api/v1/auth/register", {
        method: "POST",
        auth: false,
        body: { email, password: "long enough pw", displayName: "T" },
      });
      return pair;
    }

    it("sends the query, and parallel requests that meet an expired token share one refresh", async () => {
      const pair = await signedUp("shared@test.example");
      client.setTokens({ access: "expired", refresh: pair.refresh });
      const before = double.requests().length;
      const [a, b] = await Promise.all([client.request<{ email: string }>("/api/v1/auth/me"), client.request<{ email: string }>("/api/v1/auth/me", { query: { x: 1, y: undefined, z: "a b" } })]);
      expect([a.email, b.email]).toEqual(["shared@test.example", "shared@test.example"]);
      const log = double.requests().slice(before);
      expect(log.filter((l) => l === "POST /api/v1/auth/refresh")).toHaveLength(1);
      expect(log.filter((l) => l.startsWith("GET /api/v1/auth/me"))).toHaveLength(4);
      expect(log).toContain("GET /api/v1/auth/me?x=1&z=a%20b");
      expect(client.getTokens()?.refresh).not.toBe(pair.refresh);
    });

    it("a retried request answered 401 again raises it without a second refresh or an expiry", async () => {
      const pair = await signedUp("again@test.example");
      client.setTokens({ access: "expired", refresh: pair.refresh });
      client.onExpired = vi.fn();
      double.faults([{ path: "/api/v1/auth/me", status: 401, body: '{"error":{"code":"unauthenticated","message":"Still no."}}', times: 2 }]);
      const before = double.requests().length;
      await expect(client.request("/api/v1/auth/me")).rejects.toMatchObject({ status: 401, message: "Still no." });
      expect(double.requests().slice(before)).toEqual(["GET /api/v1/auth/me", "POST /api/v1/auth/refresh", "GET /api/v1/auth/me"]);
      expect(client.onExpired).not.toHaveBeenCalled();
      expect(client.getTokens()).not.toBeNull();
    });

    it("a refresh the service cannot answer (5xx, a 2xx that is not JSON) fails the request and keeps the session", async () => {
      const pair = await signedUp("outage@test.example");
      for (const fault of [{ status: 503, body: "" }, { status: 500, body: "" }, { status: 200, body: "<html>portal</html>" }]) {
        client.setTokens({ access: "expired", refresh: pair.refresh });
        client.onExpired = vi.fn();
        double.faults([{ method: "POST", path: "/api/v1/auth/refresh", times: 1, ...fault }]);
        const err = await client.request("/api/v1/auth/me").catch((e) => e);
        expect(err, JSON.stringify(fault)).toBeInstanceOf(ApiRequestError);
        expect(isAuthSessionError(err)).toBe(false);
        expect(client.onExpired).not.toHaveBeenCalled();
        expect(client.getTokens()).toEqual({ access: "expired", refresh: pair.refresh });
      }
      expect(isConnectivityFailure(await (async () => {
        client.setTokens({ access: "expired", refresh: pair.refresh });
        double.faults([{ method: "POST", path: "/api/v1/auth/refresh", status: 503, body: "", times: 1 }]);
        return client.request("/api/v1/auth/me").catch((e) => e);
      })())).toBe(true);
      // The service is back: the next call refreshes with the same token and goes through.
      expect((await client.request<{ email: string }>("/api/v1/auth/me")).email).toBe("outage@test.example");
    });

    it("a network failure of the refresh fails the request as a connectivity failure, not a sign-out", async () => {
      const pair = await signedUp("offline@test.example");
      const real = client.transport;
      client.transport = (m, p, h, b) => (p === "/api/v1/auth/refresh" ? Promise.reject(new TypeError("Failed to fetch")) : real(m, p, h, b));
      client.setTokens({ access: "expired", refresh: pair.refresh });
      client.onExpired = vi.fn();
      const err = await client.request("/api/v1/auth/me").catch((e) => e);
      expect(isConnectivityFailure(err)).toBe(true);
      expect(client.onExpired).not.toHaveBeenCalled();
      expect(client.getTokens()?.refresh).toBe(pair.refresh);
    });

    it("a request answered 401 after a sign-out and another sign-in is never sent again with the new account's token", async () => {
      const a = await signedUp("first@test.example");
      const b = await signedUp("second@test.example");
      client.setTokens({ access: "expired", refresh: a.refresh });
      client.onExpired = vi.fn();
      double.faults([{ method: "GET", path: "/api/v1/auth/me", status: 401, body: "", delay_ms: 400, times: 1 }]);
      const before = double.requests().length;
      const out = client.request("/api/v1/auth/me").catch((e) => e);
      await new Promise((r) => setTimeout(r, 100));
      client.setTokens(null);
      client.setTokens(b);
      expect(await out).toMatchObject({ status: 401 });
      expect(double.requests().slice(before)).toEqual(["GET /api/v1/auth/me"]);
      expect(client.onExpired).not.toHaveBeenCalled();
      expect(client.getTokens()).toEqual(b);
    });

    it("answers 204 with no value and passes a 404 on as not found", async () => {
      const pair = await signedUp("verbs@test.example");
      client.setTokens(pair);
      expect(await client.request("/api/v1/servers/x/touch/", { method: "POST" })).toBeUndefined();
      const err = await client.request("/api/v1/vault/").catch((e) => e);
      expect(isNotFoundError(err)).toBe(true);
    });
  });
});
