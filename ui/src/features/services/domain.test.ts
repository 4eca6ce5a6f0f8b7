import { describe, expect, it } from "vitest";
import {
  domainsFromNginxConfig,
  isDnsLabel,
  isValidDomain,
  isValidServerName,
  parseServerNames,
  serverNamesError,
  siteNameError,
} from "./domain";

describe("isDnsLabel", () => {
  it.each([
    ["a", true],
    ["a1-b2", true],
    ["x".repeat(63), true],
    ["x".repeat(64), false],
    ["", false],
    ["-ab", false],
    ["ab-", false],
    ["Ab", false], // callers lower-case first
    ["a_b", false],
    ["ü", false],
  ])("%j → %s", (label, ok) => expect(isDnsLabel(label)).toBe(ok));
});

describe("isValidDomain", () => {
  const long = `${"a".repeat(63)}.${"b".repeat(63)}.${"c".repeat(63)}.${"d".repeat(61)}`; // 253
  it.each([
    ["example.com", true],
    ["  App.Example.COM ", true],
    ["localhost", true],
    ["LOCALHOST", true],
    [long, true],
    [`${long}x`, false],
    ["", false],
    ["   ", false],
    ["example", false],
    ["a..b.com", false],
    [".example.com", false],
    ["example.com.", false],
    ["-x.example.com", false],
    ["x_y.example.com", false],
    ["*.example.com", false],
    ["exa mple.com", false],
  ])("%j → %s", (value, ok) => expect(isValidDomain(value)).toBe(ok));
});

describe("isValidServerName", () => {
  it.each([
    ["_", true],
    [" localhost ", true],
    ["*.example.com", true],
    ["*.com", false],
    ["*.", false],
    ["www.example.com", true],
    ["app", false],
    ["_.example.com", false],
  ])("%j → %s", (name, ok) => expect(isValidServerName(name)).toBe(ok));
});

describe("parseServerNames", () => {
  it.each([
    ["", []],
    ["   ", []],
    ["a.com", ["a.com"]],
    ["  a.com \t b.com\n\nc.com ", ["a.com", "b.com", "c.com"]],
  ])("%j → %j", (value, names) => expect(parseServerNames(value)).toEqual(names));
});

describe("form errors", () => {
  it.each([
    ["", null],
    ["  ", null],
    ["example.com", null],
    ["Shop.Example.com", null],
    ["shop", "Use a domain such as example.com"],
    ["shop.example.com.", "Use a domain such as example.com"],
  ])("siteNameError(%j) → %j", (name, error) => expect(siteNameError(name)).toBe(error));

  it.each([
    ["", null],
    ["   ", null],
    ["_", null],
    ["example.com *.example.com localhost", null],
    ["example.com app other", '"app" is not a domain. Use example.com'],
    ["bad_one.com", '"bad_one.com" is not a domain. Use example.com'],
  ])("serverNamesError(%j) → %j", (value, error) => expect(serverNamesError(value)).toBe(error));
});

describe("domainsFromNginxConfig", () => {
  it.each([
    ["server {\n  listen 80;\n  server_name a.example.com b.example.com;\n}", "site.com", ["a.example.com", "b.example.com"]],
    // The first directive wins, even inside a comment.
    ["# server_name old.example.com;\nserver { server_name new.example.com; }", "x.com", ["old.example.com"]],
    // No directive: the fallback, when it is a domain.
    ["server { listen 80; }", "shop.example.com", ["shop.example.com"]],
    ["server { listen 80; }", "shop", []],
    // "_" and non-domains are dropped; a directive holding only "_" gives none, not the fallback.
    ["server { server_name _ app www.example.com; }", "x.com", ["www.example.com"]],
    ["server { server_name _; }", "shop.example.com", []],
    // server_name without white space after it, or without its ";", is no directive.
    ["server { server_name; listen 80; }", "f.example.com", ["f.example.com"]],
    ["server_name a.example.com", "f.example.com", ["f.example.com"]],
    ["server_name\n\ta.example.com\n\tb.example.com;", "x.com", ["a.example.com", "b.example.com"]],
  ])("%j (fallback %j) → %j", (text, fallback, domains) =>
    expect(domainsFromNginxConfig(text, fallback)).toEqual(domains),
  );
});
