// A large inventory in the real window: its saved value is far over one message's part, so the page
// sends it to the shell in parts; an edit must reach kavrin.json whole and survive a restart.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { waitFor } from "../lib/harness.js";
import { addServer, openWindow, serverRow, type Window } from "../lib/ui.js";

const SERVERS = 1500;

function server(i: number, now: string): Record<string, unknown> {
  return {
    id: randomUUID(),
    createdAt: now,
    updatedAt: now,
    revision: 1,
    deletedAt: null,
    label: `bulk-${i}`,
    host: `10.40.${i >> 8}.${i & 255}`,
    port: 22,
    username: "deploy",
    authMethod: "agent",
    secretCiphertext: "",
    metadataCiphertext: "",
    folder: null,
    jumpHost: null,
    tags: [],
    color: "",
    notes: `a note long enough to make the saved inventory large: server ${i} of ${SERVERS}`,
    startPath: "",
    isFavorite: false,
    sortOrder: i,
    options: {},
    lastConnectedAt: null,
    connectionCount: 0,
    address: "",
  };
}

const storeFile = (data: string) => join(data, "app.kavrin.desktop", "kavrin.json");

/** The labels of the servers kavrin.json holds, or null while it cannot be read whole. */
function storedLabels(data: string): string[] | null {
  try {
    const file = JSON.parse(readFileSync(storeFile(data), "utf8")) as Record<string, string>;
    const inv = JSON.parse(file["kavrin.inventory"]!) as { state: { servers: Record<string, { label: string }> } };
    return Object.values(inv.state.servers).map((s) => s.label);
  } catch {
    return null;
  }
}

describe("a large inventory", () => {
  const data = mkdtempSync("/tmp/kavrin-e2e-large-");
  let w: Window | undefined;

  after(async () => {
    await w?.s.close().catch(() => {});
    w?.driver.stop();
    rmSync(data, { recursive: true, force: true });
  });

  it("saves an edit whole, in parts, and finds it after a restart", async () => {
    const now = new Date().toISOString();
    const servers = Object.fromEntries(Array.from({ length: SERVERS }, (_, i) => server(i, now)).map((s) => [s.id as string, s]));
    const state = { servers, folders: {}, snippets: {}, deployTargets: {}, gitCheckouts: {}, knownHosts: {}, ownerId: null, lastSyncAt: null };
    mkdirSync(join(data, "app.kavrin.desktop"), { recursive: true });
    writeFileSync(storeFile(data), JSON.stringify({ "kavrin.inventory": JSON.stringify({ state, version: 0 }) }));
    assert.ok(JSON.stringify(state).length > 4 * 128 * 1024, "the value spans several parts");

    w = await openWindow(data);
    await addServer(w.s, { label: "added-after", host: "127.0.0.7", port: 2222, username: "ops" });
    const saved = await waitFor("the edit in kavrin.json", async () => {
      const labels = storedLabels(data);
      return labels?.includes("added-after") ? labels : null;
    }, 20_000);
    assert.equal(saved.length, SERVERS + 1);
    assert.ok(saved.includes("bulk-0") && saved.includes(`bulk-${SERVERS - 1}`));

    await w.s.close();
    w.driver.stop();
    w = await openWindow(data);
    await waitFor("the added server after the restart", () => serverRow(w!.s, "added-after"), 30_000);
    await waitFor("the last bulk server after the restart", () => serverRow(w!.s, `bulk-${SERVERS - 1}`), 30_000);
    assert.equal(storedLabels(data)?.length, SERVERS + 1);
  });
});
