import { afterEach, describe, expect, it, vi } from "vitest";
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { toasts } from "@/test/toastMock";
import type { PgDatabase, PgRole, RedisInfo } from "@/types/ipc";
import { confirmation, coreError, renderTab, settle, SUDO } from "@/test/serviceTabs";
import { backupDestination, dbNumber, hitRate } from "./data";
import { DataTab } from "./DataTab";

vi.mock("sonner", () => import("@/test/toastMock"));
vi.mock("../sudoPassword", () => ({ ensureSudoPasswordForSession: async () => "sudo-pw" }));
afterEach(() => {
  toasts.length = 0;
  vi.useRealTimers();
});

describe("values the panels work out", () => {
  it.each([
    ["0", 0],
    ["2", 2],
    ["  7", 7],
    ["3x", 3],
    ["abc", 0],
    ["", 0],
    ["-1", -1],
  ])("the DB field %j reads as %d", (field, n) => expect(dbNumber(field)).toBe(n));

  it.each([
    // Late on the 14th in UTC is the 14th, whatever the local zone says.
    ["", "shop", "2026-12-14T23:59:00Z", "/tmp/shop-2026-12-14.dump"],
    ["", "app", "2026-01-05T00:00:00Z", "/tmp/app-2026-01-05.dump"],
    ["  /srv/backups/shop.dump  ", "shop", "2026-12-14T10:00:00Z", "/srv/backups/shop.dump"],
  ])("backup to %j of %s at %s: %s", (field, db, at, to) => expect(backupDestination(field, db, new Date(at))).toBe(to));

  it.each([
    [0, 0, "0.0%"],
    [3, 1, "75.0%"],
    [1, 2, "33.3%"],
    [5, 0, "100.0%"],
  ])("hit rate of %d hits and %d misses: %s", (hits, misses, rate) => expect(hitRate(hits, misses)).toBe(rate));
});

const DBS: PgDatabase[] = [
  { name: "postgres", owner: "postgres", sizeBytes: 7_500_000 },
  { name: "shop", owner: "app", sizeBytes: 1024 },
];
const ROLES: PgRole[] = [
  { name: "postgres", canLogin: true, isSuperuser: true },
  { name: "app", canLogin: true, isSuperuser: false },
];
const rowOf = (testId: string, attr: string, name: string) => screen.getAllByTestId(testId).find((r) => r.getAttribute(attr) === name)!;

describe("the PostgreSQL panel", () => {
  const pg = (extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) =>
    renderTab(<DataTab sessionId="s1" />, { postgres_databases: () => DBS, postgres_roles: () => ROLES, ...extra });

  it("lists databases and roles; postgres can be dropped as neither", async () => {
    pg();
    await screen.findByText("2 databases");
    expect(rowOf("pg-database", "data-db", "shop")).toHaveTextContent("shopowner app · 1.0 KB");
    expect(within(rowOf("pg-database", "data-db", "postgres")).queryByRole("button", { name: "Drop" })).toBeNull();
    expect(await screen.findByText("2 roles")).toBeInTheDocument();
    expect(rowOf("pg-role", "data-role", "postgres")).toHaveTextContent("postgresloginsuper");
    expect(within(rowOf("pg-role", "data-role", "postgres")).queryByRole("button", { name: "Drop role" })).toBeNull();
    expect(within(rowOf("pg-role", "data-role", "app")).getByRole("button", { name: "Drop role" })).toBeInTheDocument();
  });

  it.each([
    ["database", "pg-database", "data-db", "shop", "Drop", "Drop the database shop?", "Every table in it goes with it. Take a backup first if you are not certain.", "Drop database", "postgres_drop_database"],
    ["role", "pg-role", "data-role", "app", "Drop role", "Drop the role app?", "Anything owned by this role has to be reassigned before PostgreSQL will let it go.", "Drop role", "postgres_drop_role"],
  ])("dropping a %s asks; no sends nothing, yes drops and lists again", async (_kind, testId, attr, name, button, title, text, confirm, cmd) => {
    const { core, user } = pg({ [cmd]: () => null });
    await screen.findByText("2 roles");
    await user.click(within(rowOf(testId, attr, name)).getByRole("button", { name: button }));
    const ask = await confirmation(title);
    expect(ask.text).toContain(text);
    await user.click(ask.button("Cancel"));
    await settle();
    expect(core.of(cmd)).toEqual([]);
    await user.click(within(rowOf(testId, attr, name)).getByRole("button", { name: button }));
    await user.click((await confirmation(title)).button(confirm));
    await waitFor(() => expect(core.of(cmd)).toEqual([{ sessionId: "s1", name, sudoPassword: SUDO }]));
    await waitFor(() => expect(core.of("postgres_databases")).toHaveLength(2));
    expect(core.of("postgres_roles")).toHaveLength(2);
  });

  it("backs up to the trimmed destination and says where", async () => {
    const { core, user } = pg({ postgres_backup: () => "-rw-r--r-- 1 postgres postgres 2048 /srv/b/shop.dump\n" });
    await screen.findByText("2 databases");
    await user.type(screen.getByLabelText("Backup destination (optional)"), "  /srv/b/shop.dump ");
    await user.click(within(rowOf("pg-database", "data-db", "shop")).getByRole("button", { name: "Backup" }));
    await waitFor(() => expect(toasts).toContainEqual(["success", "Backup written", { description: "-rw-r--r-- 1 postgres postgres 2048 /srv/b/shop.dump" }]));
    expect(core.of("postgres_backup")).toEqual([{ sessionId: "s1", name: "shop", destination: "/srv/b/shop.dump", sudoPassword: SUDO }]);
  });

  it("browses a database's tables and previews one; a failed listing closes the browser", async () => {
    const { core, user } = pg({
      postgres_tables: (a) => {
        if (a.database === "postgres") throw coreError("psql failed: permission denied");
        return [{ schema: "public", name: "orders", kind: "table" }];
      },
      postgres_preview: () => ({ columns: ["id", "note"], rows: [["1", "x".repeat(300)], ["2", "short"]] }),
    });
    await screen.findByText("2 databases");
    await user.click(within(rowOf("pg-database", "data-db", "shop")).getByRole("button", { name: "Browse" }));
    const dialog = await screen.findByTestId("pg-browse");
    expect(dialog).toHaveTextContent("Browse — shop");
    await user.click(await within(dialog).findByTestId("pg-table"));
    const preview = await within(dialog).findByTestId("pg-preview");
    expect(core.of("postgres_preview")).toEqual([{ sessionId: "s1", database: "shop", schema: "public", table: "orders", limit: 50, sudoPassword: SUDO }]);
    expect(preview.querySelectorAll("tbody tr")).toHaveLength(2);
    expect(preview.querySelector("tbody td:nth-child(2)")).toHaveAttribute("title", "x".repeat(300));
    await user.click(within(dialog).getByRole("button", { name: "Back to tables" }));
    expect(within(dialog).getByTestId("pg-table")).toHaveTextContent("public.orders");
    await user.click(within(dialog).getAllByRole("button", { name: "Close" }).at(-1)!);
    await user.click(within(rowOf("pg-database", "data-db", "postgres")).getByRole("button", { name: "Browse" }));
    await waitFor(() => expect(toasts).toContainEqual(["error", "psql failed: permission denied", undefined]));
    await waitFor(() => expect(screen.queryByTestId("pg-browse")).toBeNull());
  });

  it("creates a role with what was typed; an empty password is sent as null", async () => {
    const { core, user } = pg({ postgres_create_role: () => null });
    await screen.findByText("2 databases");
    await user.click(screen.getByRole("button", { name: "Role" }));
    const dialog = await screen.findByTestId("pg-create-role");
    const create = within(dialog).getByRole("button", { name: "Create" });
    await user.type(within(dialog).getByLabelText("Name"), "   ");
    expect(create).toBeDisabled();
    await user.type(within(dialog).getByLabelText("Name"), "reporter ");
    await user.click(within(dialog).getByLabelText("CREATEDB"));
    await user.click(create);
    await waitFor(() => expect(screen.queryByTestId("pg-create-role")).toBeNull());
    expect(core.of("postgres_create_role")).toEqual([{ sessionId: "s1", request: { name: "reporter", password: null, canLogin: true, createdb: true }, sudoPassword: SUDO }]);
  });
});

const INFO: RedisInfo = {
  version: "7.0.15",
  mode: "standalone",
  uptimeSeconds: 3 * 3600 + 12 * 60,
  connectedClients: 4,
  usedMemoryBytes: 2 * 1024 * 1024,
  usedMemoryHuman: "",
  maxmemoryBytes: 0,
  totalKeys: 12,
  role: "master",
  instantaneousOpsPerSec: 9,
  keyspaceHits: 3,
  keyspaceMisses: 1,
} as RedisInfo;

describe("the Redis panel", () => {
  const rd = (extra: Record<string, (a: Record<string, unknown>) => unknown> = {}) =>
    renderTab(<DataTab sessionId="s1" initialSub="redis" />, { redis_info: () => INFO, postgres_databases: () => DBS, postgres_roles: () => ROLES, ...extra });

  it("shows the INFO figures", async () => {
    rd();
    await screen.findByText("Redis 7.0.15");
    const stats = Object.fromEntries(screen.getAllByTestId("stat").map((s) => [s.dataset.stat, s.lastChild!.textContent]));
    expect(stats).toEqual({ Memory: "2.0 MB", Clients: "4", Keys: "12", "Ops/sec": "9", "Hit rate": "75.0%", Uptime: "3h 12m" });
    expect(screen.getByText("master")).toBeInTheDocument();
  });

  it("SCAN replaces, More appends until the cursor is 0, and a key shows its value", async () => {
    const pages: Record<string, { cursor: string; keys: string[] }> = { "0": { cursor: "17", keys: ["a", "b"] }, "17": { cursor: "0", keys: ["b", "c"] } };
    const { core, user } = rd({
      redis_scan: (a) => pages[a.cursor as string],
      redis_get: (a) => ({ key: a.key, keyType: "string", ttl: -1, value: "line 1\nline 2" }),
    });
    await screen.findByText("Redis 7.0.15");
    expect(screen.getByText("Run SCAN to list keys.")).toBeInTheDocument();
    await user.clear(screen.getByLabelText("DB"));
    await user.type(screen.getByLabelText("DB"), "2x");
    await user.clear(screen.getByLabelText("Pattern"));
    await user.type(screen.getByLabelText("Pattern"), "  ");
    await user.click(screen.getByTestId("redis-scan"));
    await user.click(await screen.findByTestId("redis-more"));
    await waitFor(() => expect(screen.getAllByTestId("redis-key").map((k) => k.textContent)).toEqual(["a", "b", "b", "c"]));
    expect(screen.queryByTestId("redis-more")).toBeNull();
    expect(core.of("redis_scan")).toEqual([
      { sessionId: "s1", db: 2, cursor: "0", pattern: "*", count: 80, sudoPassword: SUDO },
      { sessionId: "s1", db: 2, cursor: "17", pattern: "*", count: 80, sudoPassword: SUDO },
    ]);
    await user.click(screen.getAllByTestId("redis-key")[2]!);
    await waitFor(() => expect(screen.getByTestId("redis-value")).toHaveTextContent("btype string · ttl -1line 1"));
    expect(screen.getByTestId("redis-value").querySelector("pre")!.textContent).toBe("line 1\nline 2");
  });

  it("FLUSHDB asks naming the database; a yes flushes it and empties the list", async () => {
    const { core, user } = rd({ redis_scan: () => ({ cursor: "0", keys: ["a"] }), redis_flush_db: () => null });
    await screen.findByText("Redis 7.0.15");
    await user.clear(screen.getByLabelText("DB"));
    await user.type(screen.getByLabelText("DB"), "2");
    await user.click(screen.getByTestId("redis-scan"));
    await screen.findByTestId("redis-key");
    await user.click(screen.getByRole("button", { name: "FLUSHDB" }));
    const ask = await confirmation("FLUSHDB on database 2?");
    expect(ask.text).toContain("Every key in this database is deleted on the server. Redis has no undo for it.");
    await user.click(ask.button("Cancel"));
    await settle();
    expect(core.of("redis_flush_db")).toEqual([]);
    await user.click(screen.getByRole("button", { name: "FLUSHDB" }));
    await user.click((await confirmation("FLUSHDB on database 2?")).button("Flush database"));
    await waitFor(() => expect(core.of("redis_flush_db")).toEqual([{ sessionId: "s1", db: 2, sudoPassword: SUDO }]));
    await waitFor(() => expect(screen.getByText("Run SCAN to list keys.")).toBeInTheDocument());
    expect(toasts).toContainEqual(["success", "FLUSHDB ok", undefined]);
  });

  it("switching to PostgreSQL and back starts the key browser afresh; INFO polls only while shown", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { core, user } = rd({ redis_scan: () => ({ cursor: "5", keys: ["k"] }) });
    await screen.findByText("Redis 7.0.15");
    await user.clear(screen.getByLabelText("DB"));
    await user.type(screen.getByLabelText("DB"), "3");
    await user.click(screen.getByTestId("redis-scan"));
    await screen.findByTestId("redis-key");
    await vi.advanceTimersByTimeAsync(10_000);
    await waitFor(() => expect(core.of("redis_info")).toHaveLength(2));
    await user.click(screen.getByRole("tab", { name: "PostgreSQL" }));
    await screen.findByText("2 databases");
    await vi.advanceTimersByTimeAsync(30_000);
    expect(core.of("redis_info")).toHaveLength(2);
    await user.click(screen.getByRole("tab", { name: "Redis" }));
    await screen.findByText("Run SCAN to list keys.");
    expect(screen.getByLabelText("DB")).toHaveValue("0");
    expect(screen.getByLabelText("Pattern")).toHaveValue("*");
  });

  it("draws only the keys in view of a long list", async () => {
    const many = Array.from({ length: 10_000 }, (_, i) => `key:${i}`);
    const { user } = rd({ redis_scan: () => ({ cursor: "0", keys: many }) });
    await screen.findByText("Redis 7.0.15");
    await user.click(screen.getByTestId("redis-scan"));
    const list = await screen.findByTestId("redis-keys");
    await waitFor(() => expect(list).toHaveAttribute("data-count", "10000"));
    const drawn = screen.getAllByTestId("redis-key");
    expect(drawn.length).toBeLessThan(100);
    Object.defineProperty(list, "scrollTop", { value: 26 * 5000, configurable: true });
    fireEvent.scroll(list);
    await waitFor(() => expect(screen.getAllByTestId("redis-key").map((k) => k.textContent)).toContain("key:5000"));
    expect(screen.getAllByTestId("redis-key").length).toBeLessThan(100);
  });

  it("a failed INFO says Redis unavailable", async () => {
    rd({
      redis_info: () => {
        throw coreError("redis-cli failed: Could not connect to Redis at 127.0.0.1:6379: Connection refused");
      },
    });
    expect(await screen.findByText("Redis unavailable")).toBeInTheDocument();
    expect(screen.getByText(/Connection refused/)).toBeInTheDocument();
  });
});
