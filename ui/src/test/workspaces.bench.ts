// Figures for sharing and refreshing workspaces against the loopback cloud double; they are printed,
// not held to their bars (the set-up they stand on is checked). Run with bench/workspaces.sh (the normal suite does not pick up *.bench.ts).
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import os from "node:os";
import { api } from "@/lib/api";
import { encryptSecret } from "@/lib/crypto/vault";
import { saveFolder, saveServer, serverDefaults } from "@/features/inventory/store";
import { startCloudDouble, type CloudDouble } from "@/test/cloudDouble";
import { installScriptedCore } from "@/test/scriptedCore";
import { acceptInvite, createWorkspace, decryptSharedSecret, invite, refresh, resealsPending, reset, shareFolder, sharedServers, useWorkspacesStore } from "@/features/workspaces/store";
import { account, as, forgetTurns, pendingToken, type Account } from "@/test/workspacesKit";

vi.mock("sonner", () => import("@/test/toastMock"));

let double: CloudDouble;
const figures: string[] = [];
const ms = (t: number) => `${t.toFixed(0)} ms`;

beforeAll(async () => {
  double = await startCloudDouble();
  api.transport = double.transport;
  installScriptedCore({ known_hosts_list: () => [], local_read_text: () => ({ text: "", invalidUtf8: false }) });
  forgetTurns();
  reset();
});
afterAll(async () => {
  await double.stop();
  console.log(`\nworkspaces figures (load average ${os.loadavg().map((l) => l.toFixed(1)).join(" ")}):\n  ${figures.join("\n  ")}\n`);
});

/** A folder of servers; the hosts carry the folder's name, because the service takes a second server of
 * one account at an address it already holds for that first one, and the folder would share nothing. */
function fill(owner: Account, folderName: string, count: number): string {
  const folder = saveFolder({ name: folderName });
  for (let i = 0; i < count; i++) {
    const id = crypto.randomUUID();
    saveServer({ ...serverDefaults(), id, label: `${folderName}-${i}`, host: `${folderName}-h${i}.lan`, folder: folder.id, secretCiphertext: encryptSecret(owner.vaultKey, id, { password: `pw${i}` }) });
  }
  return folder.id;
}

/** The longest stretch the thread was kept from its timers while `work` ran: the longest task, near enough. */
async function longestTask<T>(work: () => Promise<T>): Promise<{ result: T; longest: number }> {
  let longest = 0;
  let last = performance.now();
  const tick = setInterval(() => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
  }, 1);
  try {
    const result = await work();
    longest = Math.max(longest, performance.now() - last);
    return { result, longest };
  } finally {
    clearInterval(tick);
  }
}

/** The re-seals the saves started belong to the owner: let them finish before another account's turn. */
const settled = () => vi.waitFor(() => expect(resealsPending()).toBe(false), { timeout: 60_000 });

async function join(member: Account, owner: Account): Promise<void> {
  await settled();
  await as(member);
  await acceptInvite(await pendingToken());
  await as(owner);
}

describe("workspace figures", () => {
  it("shares a folder of 200 servers with 5 members", async () => {
    const owner = await account(double, "owner");
    const members = await Promise.all([1, 2, 3, 4, 5].map((i) => account(double, `m${i}`)));
    for (const m of members) await as(m);
    await as(owner);
    const folder = fill(owner, "big", 200);
    const ws = await createWorkspace("Big");
    for (const m of members) {
      await invite(ws.id, m.email, "viewer");
      await join(m, owner);
    }
    await settled();
    const t0 = performance.now();
    await shareFolder(ws.id, folder);
    figures.push(`share 200 servers, 5 members (with the sync that runs first): ${ms(performance.now() - t0)} (bar 3000 ms)`);
    const again = performance.now();
    await shareFolder(ws.id, folder);
    figures.push(`share the same folder again (nothing to sync): ${ms(performance.now() - again)}`);
  }, 120_000);

  it("refreshes 10 workspaces holding 500 shared servers and opens every entry", async () => {
    forgetTurns();
    reset();
    const owner = await account(double, "owner");
    const member = await account(double, "member");
    await as(member);
    await as(owner);
    for (let w = 0; w < 10; w++) {
      const folder = fill(owner, `f${w}`, 50);
      const ws = await createWorkspace(`W${w}`);
      await shareFolder(ws.id, folder);
      await invite(ws.id, member.email, "viewer");
      await join(member, owner);
    }
    await settled();
    // The owner's refresh wraps each workspace key to members who joined after it was made.
    await refresh();
    await settled();
    await as(member);
    const t0 = performance.now();
    let fetched = 0;
    const { result: views, longest } = await longestTask(async () => {
      await refresh();
      fetched = performance.now();
      return sharedServers();
    });
    const opened = performance.now();
    // Every entry opened: its metadata laid over the placeholders and its secret readable.
    const passwords = views.filter((v) => v.label.startsWith("f") && decryptSharedSecret(v).password?.startsWith("pw")).length;
    const secrets = performance.now();
    figures.push(
      `refresh of 10 workspaces, ${views.length} shared servers, every entry opened: ${ms(opened - t0)} in all (bar 1000 ms); ` +
        `the refresh (requests, keys and metadata opened a slice at a time) ${ms(fetched - t0)}, the views' one pass ${ms(opened - fetched)}; ` +
        `longest main-thread task ${ms(longest)} (bar 100 ms); ` +
        `each secret opened as a connect opens it (the workspace key from its wrap every time), ${((secrets - opened) / views.length).toFixed(1)} ms`,
    );
    // A figure for fewer servers than set up measures nothing: the set-up must have reached the member.
    const inventories = Object.values(useWorkspacesStore.getState().inventories);
    expect(inventories.map((i) => [i.servers.length, !!i.wrappedWorkspaceKey])).toEqual(Array.from({ length: 10 }, () => [50, true]));
    expect(views).toHaveLength(500);
    expect(passwords).toBe(500);
  }, 300_000);
});
