import { describe, expect, it } from "vitest";
import { vaultButtonState } from "./vaultButton";

describe("vault button", () => {
  it.each([
    [{ initialised: true, unlocked: false, level: "off" }, "Credentials need to be restored on this device", "warning"],
    [{ initialised: true, unlocked: false, level: "high" }, "Vault locked", "warning"],
    [{ initialised: true, unlocked: true, level: "off" }, "No master password — credentials decrypt automatically", "muted"],
    [{ initialised: false, unlocked: false, level: "off" }, "No master password — credentials decrypt automatically", "muted"],
    [{ initialised: true, unlocked: true, level: "medium" }, "Vault unlocked", "success"],
  ] as const)("%j", (state, tooltip, tone) => {
    expect(vaultButtonState(state)).toEqual({ tooltip, tone });
  });
});
