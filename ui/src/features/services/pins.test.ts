import { beforeEach, describe, expect, it } from "vitest";
import { DEFAULT_INVENTORY, useInventoryStore, type SyncedRecord } from "@/stores/inventory";
import { DEFAULT_PINNED_SERVICES, definitionFromRecipe, resolvePinnedServices } from "./catalog";
import { useServiceListPinsStore, useServicePinsStore } from "./persisted";
import { adoptCloudServicePins, listPinnedFor, pin, pinnedFor, publishLocalServicePins, sortPinnedFirst, toggleListPin, unpin } from "./pins";

const profile = (id: string, options: Record<string, unknown> = {}, deletedAt: string | null = null): SyncedRecord => ({
  id,
  label: id,
  host: `${id}.lan`,
  port: 22,
  username: "root",
  options,
  deletedAt,
  revision: 1,
});

const setServers = (...servers: SyncedRecord[]) =>
  useInventoryStore.setState({ ...DEFAULT_INVENTORY, servers: Object.fromEntries(servers.map((s) => [s.id, s])) });
const synced = (id: string) => (useInventoryStore.getState().servers[id]?.options as { pinned_services?: unknown } | undefined)?.pinned_services;
const dirtyServers = () => useInventoryStore.getState().dirty.servers;

beforeEach(() => {
  setServers();
  useServicePinsStore.setState({ byProfile: {} });
  useServiceListPinsStore.setState({ byProfile: {} });
});

describe("which tiles a profile shows", () => {
  it.each([
    ["nothing anywhere: the defaults", undefined, undefined, DEFAULT_PINNED_SERVICES],
    ["an empty synced list beats local pins and defaults", [], ["docker"], []],
    ["a synced list beats the local one", ["redis"], ["docker"], ["redis"]],
    ["no synced list: the local one", "not a list", ["docker"], ["docker"]],
  ] as const)("%s", (_, syncedList, local, expected) => {
    expect(resolvePinnedServices(syncedList, local)).toEqual(expected);
  });

  it("falls back to one unchanging defaults list, so selectors keep their answer", () => {
    expect(pinnedFor("new")).toBe(DEFAULT_PINNED_SERVICES);
    expect(Object.isFrozen(DEFAULT_PINNED_SERVICES)).toBe(true);
  });

  it("pins per profile: the synced list wins once the profile has one", () => {
    setServers(profile("a", { pinned_services: ["nginx"] }), profile("b"));
    useServicePinsStore.setState({ byProfile: { a: ["docker"], b: ["redis"] } });
    expect([pinnedFor("a"), pinnedFor("b"), pinnedFor("c")]).toEqual([["nginx"], ["redis"], DEFAULT_PINNED_SERVICES]);
  });

  it("a recipe that is not built in becomes an install-only tile; a built-in id keeps its tile", () => {
    expect(definitionFromRecipe({ id: "grafana", name: "Grafana", summary: "Dashboards" })).toMatchObject({
      id: "grafana",
      name: "Grafana",
      recipeId: "grafana",
      system: false,
      capability: "recipe",
    });
    expect(definitionFromRecipe({ id: "docker", name: "Docker Engine", summary: "x" })).toMatchObject({ name: "Docker", capability: "docker" });
  });
});

describe("pinning and unpinning", () => {
  it("unpinning from the defaults stores the six others locally and on the profile, marked for sync", () => {
    setServers(profile("a", { keepalive_seconds: 30 }));
    unpin("a", "redis");
    const six = ["docker", "nginx", "postgresql", "github", "systemd", "processes"];
    expect(useServicePinsStore.getState().byProfile.a).toEqual(six);
    expect(useInventoryStore.getState().servers.a.options).toEqual({ keepalive_seconds: 30, pinned_services: six });
    expect(dirtyServers()).toEqual(["a"]);
    pin("a", "ufw");
    expect(synced("a")).toEqual([...six, "ufw"]);
  });

  it("pinning what is already pinned changes and saves nothing", () => {
    setServers(profile("a", { pinned_services: ["docker"] }));
    const before = useInventoryStore.getState().servers.a;
    pin("a", "docker");
    expect(useInventoryStore.getState().servers.a).toBe(before);
    expect(useServicePinsStore.getState().byProfile).toEqual({});
    expect(dirtyServers()).toEqual([]);
  });

  it.each([
    ["deleted", [profile("a", {}, "2026-01-01T00:00:00Z")]],
    ["unknown", []],
  ])("a %s profile changes only the local copy", (_, servers) => {
    setServers(...servers);
    pin("a", "ufw");
    expect(useServicePinsStore.getState().byProfile.a).toEqual([...DEFAULT_PINNED_SERVICES, "ufw"]);
    expect(synced("a")).toBeUndefined();
    expect(dirtyServers()).toEqual([]);
  });
});

describe("pins across devices", () => {
  it("adopting after a pull: every live profile's synced list replaces the local copy, in one update", () => {
    useServicePinsStore.setState({ byProfile: { a: ["docker"], b: ["redis"], d: ["nginx"] } });
    let updates = 0;
    const off = useServicePinsStore.subscribe(() => updates++);
    adoptCloudServicePins({
      a: profile("a", { pinned_services: ["ufw", "github"] }),
      b: profile("b"),
      c: profile("c", { pinned_services: [] }),
      d: profile("d", { pinned_services: ["x"] }, "2026-01-01T00:00:00Z"),
    });
    off();
    expect(updates).toBe(1);
    expect(useServicePinsStore.getState().byProfile).toEqual({ a: ["ufw", "github"], b: ["redis"], c: [], d: ["nginx"] });
    adoptCloudServicePins([profile("b")]);
    expect(updates).toBe(1);
  });

  it("publishing moves only pins of live profiles that have no synced list yet", () => {
    setServers(profile("a"), profile("b", { pinned_services: ["nginx"] }), profile("d", {}, "2026-01-01T00:00:00Z"));
    useServicePinsStore.setState({ byProfile: { a: ["docker"], b: ["redis"], d: ["ufw"], gone: ["x"] } });
    publishLocalServicePins();
    expect([synced("a"), synced("b"), synced("d")]).toEqual([["docker"], ["nginx"], undefined]);
    expect(dirtyServers()).toEqual(["a"]);
  });
});

describe("list pins", () => {
  it("toggling a unit twice leaves its list as it was and never touches the other kind", () => {
    toggleListPin("a", "nginx", "site.conf");
    toggleListPin("a", "systemd", "nginx.service");
    toggleListPin("a", "systemd", "redis.service");
    expect(listPinnedFor("a", "systemd")).toEqual(["nginx.service", "redis.service"]);
    toggleListPin("a", "systemd", "nginx.service");
    toggleListPin("a", "systemd", "nginx.service");
    expect(listPinnedFor("a", "systemd")).toEqual(["redis.service", "nginx.service"]);
    expect(listPinnedFor("a", "nginx")).toEqual(["site.conf"]);
    expect(listPinnedFor("b", "nginx")).toBe(listPinnedFor("c", "systemd"));
  });

  it.each([
    ["pins b and x over a, b, c", ["b", "x"], ["a", "b", "c"], ["b", "a", "c"]],
    ["the pins' order, not the items'", ["c", "a"], ["a", "b", "c"], ["c", "a", "b"]],
  ])("sortPinnedFirst: %s", (_, pins, items, expected) => {
    expect(sortPinnedFirst(items, pins, (x) => x)).toEqual(expected);
  });

  it("sortPinnedFirst with no pins answers the very list it was given", () => {
    const items = [{ name: "a" }];
    expect(sortPinnedFirst(items, [], (x) => x.name)).toBe(items);
  });
});
