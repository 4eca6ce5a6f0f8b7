import { beforeEach, describe, expect, it, vi } from "vitest";
import { emit } from "@/lib/shell";
import { setPlatformForTests } from "@/lib/platform";
import { resetProductForTests } from "@/lib/product";
import { usePromptsStore } from "@/stores/prompts";
import { installScriptedCore, type Handler } from "@/test/scriptedCore";
import { toasts } from "@/test/toastMock";
import { setReportingForTests } from "@/features/errors/report";
import { checkForUpdates, getUpdaterStatus, PENDING_KEY, resetUpdaterForTests, updaterDeps } from "./updater";
import { isNewerVersion, parseVersion, updateApplyState } from "./version";

vi.mock("sonner", () => import("@/test/toastMock"));

describe("version rules", () => {
  it.each([
    ["v2.10.0", "2.9.9", true],
    ["2.3.0+build.7", "2.3.0", false],
    ["2.3.0-beta", "2.3.0", false],
    ["2.3", "2.3.0", false],
    ["2.3.1", "2.3", true],
    ["3rc.0", "2.9", true],
    ["2.4.0", "dev", true],
    ["garbage", "2.3.0", false],
    ["2.x", "dev", false],
  ])("%s newer than %s: %s", (latest, current, want) => {
    expect(isNewerVersion(latest, current)).toBe(want);
  });

  it("reads versions and decides the apply state", () => {
    expect(parseVersion(" V2.3.0-rc1 ")).toEqual([2, 3, 0]);
    expect([
      updateApplyState(null, "2.3.0", null),
      updateApplyState("2.4.0", "2.4.0", null),
      updateApplyState("2.4.0", "2.5.0", null),
      updateApplyState("2.4.0", "2.3.0", "2.4.0"),
      updateApplyState("2.4.0", "2.3.0", null),
    ]).toEqual(["none", "applied", "applied", "waiting-relaunch", "did-not-apply"]);
  });
});

const update = { rid: 7, currentVersion: "2.3.0", version: "2.4.0", date: null, body: null };
const flush = () => new Promise((r) => setTimeout(r, 0));

function core(over: Record<string, Handler> = {}, base = "http://127.0.0.1:9") {
  return installScriptedCore({
    "plugin:cloud|config": () => ({ baseUrl: base }),
    "plugin:app|version": () => "2.3.0",
    "plugin:os|arch": () => "x86_64",
    "plugin:updater|check": () => null,
    "plugin:cloud|request": () => ({ status: 204, body: "" }),
    ...over,
  });
}

describe("checking for updates", () => {
  let delays: number[];
  beforeEach(() => {
    toasts.length = 0;
    delays = [];
    window.localStorage.clear();
    setPlatformForTests("linux", true);
    resetProductForTests();
    resetUpdaterForTests();
    setReportingForTests({ sender: async () => {} });
    usePromptsStore.setState({ queue: [] });
    updaterDeps.sleep = async (ms) => {
      delays.push(ms);
    };
  });

  it("asks nothing of anyone when the build has no release server", async () => {
    const c = core({}, "");
    await checkForUpdates();
    expect(c.of("plugin:updater|check")).toEqual([]);
    expect(toasts).toEqual([["info", "Updates are not available in this build.", undefined]]);
    c.uninstall();
  });

  it("ends with 'You are on the latest version' when there is none, sending no-cache headers", async () => {
    const c = core();
    await checkForUpdates();
    expect(c.of("plugin:updater|check")).toEqual([{ timeout: 45_000, headers: { "Cache-Control": "no-cache", Pragma: "no-cache" } }]);
    expect(toasts.map((t) => t[1])).toEqual(["You are on the latest version"]);
    expect(getUpdaterStatus()).toMatchObject({ checking: false, lastError: null, availableVersion: null });
    c.uninstall();
  });

  it.each([
    [{ status: 204, body: "" }],
    [{ status: 200, body: '{"version":"2.3.0"}' }],
  ])("fails with the signed check's error after four attempts when the manifest answers %j", async (manifest) => {
    const c = core({
      "plugin:updater|check": () => {
        throw "could not reach the release server";
      },
      "plugin:cloud|request": () => manifest,
    });
    await checkForUpdates();
    expect(delays).toEqual([0, 2000, 8000, 20000]);
    expect(c.of("plugin:cloud|request")[0]).toMatchObject({ method: "GET", path: "/releases/desktop/linux/x86_64/latest" });
    expect(getUpdaterStatus().lastError).toBe("could not reach the release server");
    expect(toasts.at(-1)?.slice(0, 2)).toEqual(["error", "Update check failed"]);
    c.uninstall();
  });

  it("clears an applied record, and warns once per process about an update that did not apply", async () => {
    window.localStorage.setItem(PENDING_KEY, "2.3.0");
    let c = core();
    await checkForUpdates({ silent: true });
    expect(window.localStorage.getItem(PENDING_KEY)).toBeNull();
    expect(c.of("plugin:updater|check")).toHaveLength(1);
    c.uninstall();

    window.localStorage.setItem(PENDING_KEY, "2.4.0");
    c = core();
    await checkForUpdates({ silent: true });
    expect(window.localStorage.getItem(PENDING_KEY)).toBeNull();
    expect(c.of("plugin:updater|check")).toHaveLength(0);
    expect(toasts.filter((t) => t[1] === "Kavrin 2.4.0 is available")).toHaveLength(1);
    window.localStorage.setItem(PENDING_KEY, "2.4.0");
    await checkForUpdates({ silent: true });
    expect(toasts.filter((t) => t[1] === "Kavrin 2.4.0 is available")).toHaveLength(1);
    c.uninstall();
  });

  it("retries a failing download, then asks for the restart; later checks wait for it", async () => {
    let attempts = 0;
    const c = core({
      "plugin:updater|check": () => update,
      "plugin:updater|download_and_install": () => {
        attempts++;
        if (attempts < 3) throw "connection reset";
        emit("updater://progress", { rid: 7, event: "Started", data: { contentLength: 200 } });
        emit("updater://progress", { rid: 7, event: "Progress", data: { chunkLength: 50 } });
        emit("updater://progress", { rid: 8, event: "Progress", data: { chunkLength: 150 } });
        emit("updater://progress", { rid: 7, event: "Finished", data: null });
        return null;
      },
    });
    await checkForUpdates();
    await flush();
    expect(toasts.map((t) => t[1])).toEqual([
      "Downloading Kavrin 2.4.0…",
      "Download interrupted, retrying (2/3)…",
      "Download interrupted, retrying (3/3)…",
      "Downloading Kavrin 2.4.0…",
      "Downloading Kavrin 2.4.0… 25%",
      "Installing Kavrin 2.4.0…",
    ]);
    expect(delays.slice(-2)).toEqual([1500, 3000]);
    expect(window.localStorage.getItem(PENDING_KEY)).toBe("2.4.0");
    const q = usePromptsStore.getState().queue[0];
    expect(q.kind === "confirm" && q.options).toMatchObject({ title: "Kavrin 2.4.0 is ready", confirmLabel: "Restart" });
    usePromptsStore.getState().answer(q.id, false);
    await flush();
    expect(toasts.at(-1)?.slice(0, 2)).toEqual(["success", "Kavrin 2.4.0 will apply the next time you quit."]);

    await checkForUpdates();
    expect(c.of("plugin:updater|download_and_install")).toHaveLength(3);
    expect(toasts.at(-1)?.[1]).toBe("Kavrin 2.4.0 is downloaded. Restart to finish installing.");
    c.uninstall();
  });

  it("reports a refused package after three attempts with the hint for its message", async () => {
    const c = core({
      "plugin:updater|check": () => update,
      "plugin:updater|download_and_install": () => {
        throw "The update's signature does not verify; the download was deleted";
      },
    });
    await checkForUpdates({ silent: true });
    expect(getUpdaterStatus().lastError).toBe("install failed");
    const last = toasts.at(-1) as [string, string, { description: string }];
    expect(last.slice(0, 2)).toEqual(["error", "Update could not be installed"]);
    expect(last[2].description).toBe(
      "The update's signature does not verify; the download was deleted. If this keeps happening, download the installer from the website.",
    );
    expect(window.localStorage.getItem(PENDING_KEY)).toBeNull();
    c.uninstall();
  });

  it("joins a running check instead of starting another", async () => {
    let release!: (v: unknown) => void;
    const c = core({ "plugin:updater|check": () => new Promise((r) => (release = r)) });
    const a = checkForUpdates({ silent: true });
    const b = checkForUpdates({ silent: true });
    await flush();
    await flush();
    release(null);
    await Promise.all([a, b]);
    expect(c.of("plugin:updater|check")).toHaveLength(1);
    c.uninstall();
  });
});
