import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import fs from "node:fs";
import path from "node:path";
import { ed25519 } from "@noble/curves/ed25519.js";
import { api, type Transport } from "@/lib/api";
import { toBase64 } from "@/lib/base64";
import { installScriptedCore } from "@/test/scriptedCore";
import { startCloudDouble, type CloudDouble } from "@/test/cloudDouble";
import { installVerifiedPackage, panelDigest, signedMessage, syncCatalogue, useNativeEd25519, verifyPackage, yamlDigest, type CatalogueRecipePackage } from "./index";

// A key pair made for this run; no key is written into the source.
const secret = ed25519.utils.randomSecretKey();
const KEY = toBase64(ed25519.getPublicKey(secret));
const OTHER = toBase64(ed25519.getPublicKey(ed25519.utils.randomSecretKey()));

const recipeText = (id: string, version = 1) => `id: ${id}\nname: ${id}\nversion: ${version}\nsummary: S\ndetect: exit 1\n`;
function signed(over: Partial<CatalogueRecipePackage> = {}, signer = secret): CatalogueRecipePackage {
  const pkg = { recipeId: "grafana", version: 2, yamlBody: recipeText("grafana", 2), sha256: "", panelHtml: "", signature: "", ...over };
  pkg.sha256 ||= yamlDigest(pkg.yamlBody);
  pkg.signature = toBase64(ed25519.sign(new TextEncoder().encode(signedMessage(pkg)), signer));
  return pkg;
}

describe.each([
  ["the engine's Ed25519", true],
  ["the pure Ed25519", false],
])("verifying a package with %s", (_, native) => {
  beforeAll(() => useNativeEd25519(native));
  afterAll(() => useNativeEd25519(true));

  it.each([
    ["a good package", () => signed(), KEY, true],
    ["an upper-case digest with blanks around it", () => ({ ...signed(), sha256: `  ${yamlDigest(recipeText("grafana", 2)).toUpperCase()}\n` }), KEY, true],
    ["a panel page, signed over its untrimmed digest", () => signed({ panelHtml: "  <p>hi</p>\n" }), KEY, true],
    ["recipe text changed after signing (digest updated too)", () => {
      const p = signed();
      const yamlBody = `${p.yamlBody}# more\n`;
      return { ...p, yamlBody, sha256: yamlDigest(yamlBody) };
    }, KEY, false],
    ["a digest that does not match the text", () => ({ ...signed(), sha256: yamlDigest("other") }), KEY, false],
    ["a panel changed after signing", () => ({ ...signed({ panelHtml: "<p>hi</p>" }), panelHtml: "<p>hi</p><script>x()</script>" }), KEY, false],
    ["a panel added after signing", () => ({ ...signed(), panelHtml: "<p>new</p>" }), KEY, false],
    ["another version than the one signed", () => ({ ...signed(), version: 3 }), KEY, false],
    ["a signature by another key", () => signed({}, ed25519.utils.randomSecretKey()), KEY, false],
    ["verified with another key", () => signed(), OTHER, false],
    ["no key configured", () => signed(), "", false],
    ["a key of the wrong length", () => signed(), toBase64(new Uint8Array(31)), false],
    ["a signature that is not Base64", () => ({ ...signed(), signature: "not base64!" }), KEY, false],
    ["a missing field", () => ({ ...signed(), yamlBody: undefined }) as unknown as CatalogueRecipePackage, KEY, false],
  ] as const)("%s", async (_, make, key, expected) => {
    expect(await verifyPackage(make(), key)).toBe(expected);
  });

  it("signs over an empty panel digest for a blank page", () => {
    expect([panelDigest(""), panelDigest(" \n\t"), panelDigest(null)]).toEqual(["", "", ""]);
    expect(signedMessage(signed({ panelHtml: "  " }))).toBe(`grafana:2:${yamlDigest(recipeText("grafana", 2))}:`);
  });
});

describe("installing a package", () => {
  let core: ReturnType<typeof installScriptedCore>;
  beforeEach(() => {
    core = installScriptedCore({ catalogue_install: (a) => ({ recipeId: a.recipeId, hasPanel: a.panelHtml !== null, yamlPath: `/r/${String(a.recipeId)}.yaml` }) });
  });

  it("hands a good package to the core, a blank panel as none", async () => {
    const pkg = signed({ panelHtml: "\n " });
    await installVerifiedPackage(pkg, KEY);
    expect(core.of("catalogue_install")).toEqual([{ recipeId: "grafana", yamlBody: pkg.yamlBody, sha256: pkg.sha256, panelHtml: null }]);
  });

  it("refuses a bad one without calling the core", async () => {
    await expect(installVerifiedPackage(signed(), OTHER)).rejects.toThrow("Signature check failed for grafana@2.");
    expect(core.of("catalogue_install")).toEqual([]);
  });
});

describe("syncing with the cloud catalogue", () => {
  let double: CloudDouble;
  let transport: Transport;
  let key: string;
  beforeAll(async () => {
    double = await startCloudDouble();
    transport = api.transport;
    api.transport = double.transport;
    key = fs.readFileSync(path.join(double.dir, "catalogue_pubkey"), "utf8").trim();
  });
  afterAll(async () => {
    api.transport = transport;
    await double.stop();
  });

  const publish = (list: object[]) => fs.writeFileSync(path.join(double.dir, "catalogue.json"), JSON.stringify(list));

  it("installs every good package in order and names each failure: bad signatures, the core's refusals, older versions", async () => {
    const stored: Record<string, number> = { older: 5 };
    installScriptedCore({
      catalogue_install: (a) => {
        const id = String(a.recipeId);
        const version = Number(/version: (\d+)/.exec(String(a.yamlBody))![1]);
        if ((stored[id] ?? 0) > version) throw { kind: "invalid", message: `Recipe ${id} version ${version} is older than the installed version ${stored[id]}.`, data: null };
        stored[id] = version;
        return { recipeId: id, hasPanel: a.panelHtml !== null, yamlPath: `/r/${id}.yaml` };
      },
    });
    publish([
      { recipe_id: "grafana", version: 1, yaml_body: recipeText("grafana"), panel_html: "<p>panel</p>" },
      { recipe_id: "evil", version: 1, yaml_body: recipeText("evil"), other_key: true },
      { recipe_id: "loki", version: 3, yaml_body: recipeText("loki", 3) },
      { recipe_id: "changed", version: 1, yaml_body: recipeText("changed"), tamper: true },
      { recipe_id: "older", version: 4, yaml_body: recipeText("older", 4) },
      { recipe_id: "promtail", version: 1, yaml_body: recipeText("promtail") },
    ]);
    const result = await syncCatalogue(key);
    expect(result.installed.map((p) => `${p.recipeId}${p.hasPanel ? "+panel" : ""}`)).toEqual(["grafana+panel", "loki", "promtail"]);
    expect(result.failures).toEqual(["evil@1 (bad signature)", "changed@1 (bad signature)", "older: Recipe older version 4 is older than the installed version 5."]);
    // With no key configured every package is refused.
    expect((await syncCatalogue("")).failures).toHaveLength(6);
  });

  it("a failed fetch ends the sync with the client's error", async () => {
    double.faults([{ method: "GET", path: "/api/v1/catalogue/recipes", status: 503, body: "{\"error\":{\"code\":\"down\",\"message\":\"Catalogue offline\"}}", times: 1 }]);
    await expect(syncCatalogue(key)).rejects.toThrow("Catalogue offline");
  });
});
