import { beforeEach, describe, expect, it } from "vitest";
import { waitFor } from "@testing-library/react";
import { DEFAULT_INVENTORY, useInventoryStore, type SyncedRecord } from "@/stores/inventory";
import { syncParticipants } from "./participants";
import { useServicePinsStore } from "@/features/services/persisted";
import { startServicePinsSync } from "./servicePins";

const profile = (id: string, pinned?: string[]): SyncedRecord => ({ id, deletedAt: null, options: pinned ? { pinned_services: pinned } : {} });
const synced = (id: string) => (useInventoryStore.getState().servers[id]?.options as { pinned_services?: unknown }).pinned_services;

beforeEach(() => {
  useServicePinsStore.setState({ byProfile: {} });
});

describe("pins sync", () => {
  it("publishes local pins once both stores are read back, and after a pull adopts the synced lists, then publishes the rest", async () => {
    useInventoryStore.setState({ ...DEFAULT_INVENTORY, servers: { a: profile("a") } });
    useServicePinsStore.setState({ byProfile: { a: ["docker", "ufw"] } });
    startServicePinsSync();
    await waitFor(() => expect(synced("a")).toEqual(["docker", "ufw"]));

    // A second device's pull: b's list came from another device; c has pins only here.
    const servers = { a: profile("a", ["docker", "ufw"]), b: profile("b", ["redis"]), c: profile("c") };
    useInventoryStore.setState({ ...DEFAULT_INVENTORY, servers });
    useServicePinsStore.setState({ byProfile: { b: ["docker"], c: ["nginx"] } });
    const participant = syncParticipants().find((p) => p.afterPull)!;
    await participant.afterPull!(Object.values(servers));
    expect(useServicePinsStore.getState().byProfile).toEqual({ a: ["docker", "ufw"], b: ["redis"], c: ["nginx"] });
    expect([synced("b"), synced("c")]).toEqual([["redis"], ["nginx"]]);
  });
});
