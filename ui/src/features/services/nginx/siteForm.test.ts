import { describe, expect, it } from "vitest";
import { canCreate, initialSiteForm, siteRequest, withName, type SiteForm } from "./siteForm";

const form = (patch: Partial<SiteForm>): SiteForm => ({ ...initialSiteForm(), ...patch });

describe("the create form", () => {
  it("copies the name into the server name until the user writes a server name of their own", () => {
    let f = initialSiteForm();
    for (const typed of ["s", "sh", "shop.example.com"]) f = withName(f, typed);
    expect(f.serverName).toBe("shop.example.com");
    f = { ...f, serverName: "www.example.com" };
    f = withName(f, "shop2.example.com");
    expect(f.serverName).toBe("www.example.com");
    // Cleared again, it follows again.
    f = withName({ ...f, serverName: "  " }, "blog.example.com");
    expect(f.serverName).toBe("blog.example.com");
  });

  it.each<[string, Partial<SiteForm>, boolean, boolean?]>([
    ["a proxy site with a domain", { name: "shop.example.com", serverName: "shop.example.com" }, true],
    ["a blank name", { name: "  ", serverName: "shop.example.com" }, false],
    ["a name that is not a domain", { name: "shop", serverName: "shop.example.com" }, false],
    ["a blank server name", { name: "shop.example.com", serverName: " " }, false],
    ["a server name word without a dot", { name: "shop.example.com", serverName: "shop.example.com app" }, false],
    ["server name _", { name: "shop.example.com", serverName: "_" }, true],
    ["HTTPS with a blank e-mail", { name: "a.example.com", serverName: "a.example.com", issueTls: true, tlsEmail: " " }, false],
    ["HTTPS with an e-mail", { name: "a.example.com", serverName: "a.example.com", issueTls: true, tlsEmail: "me@example.com" }, true],
    ["advanced: a name and a text, no server name", { name: "a.example.com", serverName: "", advanced: true, advancedConfig: "server {}" }, true],
    ["advanced: a bad server name is not its business", { name: "a.example.com", serverName: "app", advanced: true, advancedConfig: "server {}" }, true],
    ["advanced with a blank text", { name: "a.example.com", advanced: true, advancedConfig: " \n " }, false],
    ["a busy tab", { name: "a.example.com", serverName: "a.example.com" }, false, true],
  ])("Create with %s: %s", (_case, patch, enabled, busy = false) => {
    expect(canCreate(form(patch), busy)).toBe(enabled);
  });

  const advancedText = "server {\n  listen 80;\n  server_name a.example.com b.example.com;\n}\n";
  it.each<[string, Partial<SiteForm>, object]>([
    [
      "proxy, server name left blank",
      { name: " shop.example.com ", serverName: "", proxyPass: " http://127.0.0.1:8080 " },
      { name: "shop.example.com", serverName: "shop.example.com", proxyPass: "http://127.0.0.1:8080", root: null, advancedConfig: null },
    ],
    [
      "static with a blank root",
      { name: "shop.example.com", serverName: "www.example.com", mode: "static", root: " " },
      { serverName: "www.example.com", proxyPass: null, root: "/var/www/shop.example.com" },
    ],
    [
      "static with a root",
      { name: "shop.example.com", serverName: "shop.example.com", mode: "static", root: " /srv/shop " },
      { proxyPass: null, root: "/srv/shop" },
    ],
    [
      // The core takes the names, and the certificate's domains, from the text when serverName is "".
      "advanced with a blank server name",
      { name: "a.example.com", serverName: "  ", advanced: true, advancedConfig: advancedText, proxyPass: "http://x" },
      { name: "a.example.com", serverName: "", proxyPass: null, root: null, advancedConfig: advancedText },
    ],
    [
      "advanced with a server name",
      { name: "a.example.com", serverName: "c.example.com", advanced: true, advancedConfig: advancedText },
      { serverName: "c.example.com", advancedConfig: advancedText },
    ],
    [
      "HTTPS on",
      { name: "a.example.com", serverName: "a.example.com", issueTls: true, tlsEmail: " me@example.com " },
      { enable: true, issueTls: true, tlsEmail: "me@example.com" },
    ],
    [
      "HTTPS off keeps no e-mail",
      { name: "a.example.com", serverName: "a.example.com", issueTls: false, tlsEmail: "me@example.com" },
      { enable: true, issueTls: false, tlsEmail: null },
    ],
  ])("the request for %s", (_case, patch, expected) => {
    const request = siteRequest(form(patch));
    expect(request).toMatchObject(expected);
    // Every key is sent: serverName is required, the rest are null when they do not apply.
    expect(Object.keys(request).sort()).toEqual(["advancedConfig", "enable", "issueTls", "name", "proxyPass", "root", "serverName", "tlsEmail"]);
  });
});
