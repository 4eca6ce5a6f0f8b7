import { beforeEach, describe, expect, it } from "vitest";
import { registriesHolding } from "@/stores/sessionScope";
import { useSessionsStore } from "@/stores/sessions";
import type { SessionSnapshot } from "@/types/ipc";
import { allowForSession, clearExecAllow, sessionAllows } from "./allow";

const snap = (id: string) => ({ id, host: "h", port: 22, username: "u" }) as unknown as SessionSnapshot;
const st = () => useSessionsStore.getState();

beforeEach(() => {
  for (const id of [...st().order]) st().remove(id);
  clearExecAllow();
});

describe("session allowances", () => {
  it("hold per session and kind, follow a reconnect onto the new id, and go with the tab", () => {
    st().add(snap("a"), "web");
    st().add(snap("b"), "db");
    allowForSession("a", "write");
    expect([sessionAllows("a", "write"), sessionAllows("a", "exec"), sessionAllows("b", "write")]).toEqual([true, false, false]);
    st().rekey("a", snap("a2"));
    expect(sessionAllows("a2", "write")).toBe(true);
    expect(sessionAllows("a", "write")).toBe(false);
    st().remove("a2");
    expect(registriesHolding("a2")).toEqual([]);
    expect(sessionAllows("a2", "write")).toBe(false);
  });

  it("a lookup for a session that no longer exists drops its entry; clearing without an id clears all", () => {
    allowForSession("ghost", "exec");
    expect(sessionAllows("ghost", "exec")).toBe(false);
    expect(registriesHolding("ghost")).not.toContain("assistant allowances");
    st().add(snap("c"), "c");
    allowForSession("c", "mutate");
    clearExecAllow();
    expect(sessionAllows("c", "mutate")).toBe(false);
  });
});
