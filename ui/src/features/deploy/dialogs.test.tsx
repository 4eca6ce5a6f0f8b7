import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { queryClient } from "@/lib/queryClient";
import { TooltipProvider } from "@/components/ui/controls";
import { DEFAULT_INVENTORY, emptyDirty } from "@/stores/inventory";
import { usePromptsStore, type ConfirmAnswer } from "@/stores/prompts";
import { useSessionsStore } from "@/stores/sessions";
import { useInventoryStore } from "@/features/inventory/store";
import { installScriptedCore, type Handler } from "@/test/scriptedCore";
import { sessionSnapshot } from "@/test/snapshots";
import { toasts } from "@/test/toastMock";
import type { DeployDiff, DeployPreviewEntry, DeployRequest } from "@/types/ipc";
import { whenHydrated } from "@/stores/persist";
import { useDeployStore } from "@/stores/jobs";
import { CompareDialog } from "./CompareDialog";
import { LocalPreview, flattenPreview } from "./LocalPreview";
import { NginxSiteDialog } from "./NginxSiteDialog";
import { DeployPanel } from "./DeployPanel";
import { DeployReviewDialog } from "./DeployReviewDialog";
import { deployRun as run } from "@/test/deployRun";
import { ReleasesDialog } from "./ReleasesDialog";
import { UnitBindings } from "./UnitBindings";
import { deployTargetDefaults, mergeExcludes, type DeployTarget, type SystemdBinding } from "./model";
import { useDeployLocalPathsStore } from "./persisted";

vi.mock("sonner", () => import("@/test/toastMock"));

const storeCalls = { "plugin:store|load": () => 1, "plugin:store|get": () => null, "plugin:store|set": () => null };

const target = (over: Partial<DeployTarget> = {}): DeployTarget =>
  ({ id: "t1", deletedAt: null, ...deployTargetDefaults(), server: "p1", name: "Site", localPath: "/home/me/site", remotePath: "/srv/site", ...over }) as DeployTarget;

const diff = (over: Partial<DeployDiff> = {}): DeployDiff => ({
  targetPath: "/srv/site",
  added: [{ path: "a.txt", size: 10 }],
  changed: [],
  removed: [],
  unchanged: 4,
  skipped: 0,
  bytes: 1024,
  hashed: true,
  addedCount: 1,
  changedCount: 0,
  removedCount: 0,
  ...over,
});

let core: ReturnType<typeof installScriptedCore>;
function start(handlers: Record<string, Handler>) {
  core = installScriptedCore({
    ...storeCalls,
    local_list: (a) => ({ path: a.path, entries: [] }),
    deploy_local_preview: (a) => ({ root: a.localPath, entries: [], includedFiles: 0, includedBytes: 0, skipped: 0, truncated: false }),
    ...handlers,
  });
}

function wrap(node: React.ReactNode) {
  return render(
    <QueryClientProvider client={queryClient}>
      <TooltipProvider>{node}</TooltipProvider>
    </QueryClientProvider>,
  );
}

/** Settles the promises queued so far (fake timers do not run them). */
const flush = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

beforeEach(async () => {
  await whenHydrated(useInventoryStore);
  useDeployStore.setState({ byId: {}, touched: new Set() });
  useInventoryStore.setState({ ...DEFAULT_INVENTORY, deployTargets: { t1: target() }, dirty: emptyDirty() });
  useDeployLocalPathsStore.setState({ byTarget: {} });
  useSessionsStore.setState({ sessions: {}, order: [], activeSessionId: null });
  useSessionsStore.getState().add(sessionSnapshot("s1", "p1"), "web");
  toasts.length = 0;
});
afterEach(() => {
  core?.uninstall();
  queryClient.clear();
  vi.useRealTimers();
});

describe("the deploy review", () => {
  it("compares 280 ms after the last keystroke, once per pause, with the typed excludes merged", async () => {
    vi.useFakeTimers();
    const requests: DeployRequest[] = [];
    start({ deploy_diff: (a) => (requests.push(a.request as DeployRequest), diff()) });
    wrap(<DeployReviewDialog target={target()} sessionId="s1" onClose={() => undefined} onDeploy={() => undefined} />);
    await flush();
    await act(async () => vi.advanceTimersByTime(279));
    expect(requests).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    await flush();
    expect(requests).toHaveLength(1);
    expect(screen.getByTestId("review-badge-added").textContent).toBe("1 added");
    expect(screen.getByTestId("review-deploy").textContent).toBe("Deploy 1.0 KB");
    expect(screen.queryByTestId("review-badge-removed")).toBeNull();

    const box = screen.getByTestId("review-excludes");
    for (const text of ["d", "da", "dat", "data"]) {
      fireEvent.change(box, { target: { value: text } });
      await act(async () => vi.advanceTimersByTime(100));
    }
    expect(requests).toHaveLength(1);
    expect(screen.getByTestId("review-deploy")).toHaveProperty("disabled", true);
    await act(async () => vi.advanceTimersByTime(280));
    await flush();
    expect(requests).toHaveLength(2);
    expect(requests[1].excludes?.slice(0, 2)).toEqual(["data", ".git"]);
    expect(requests[1]).toMatchObject({ localPath: "/home/me/site", listRemoved: false, targetId: "t1" });
  });

  it.each([
    [false, "2 extra on server"],
    [true, "2 to delete"],
  ])("words remote-only files by the delete setting (delete %s)", async (deleteRemoved, badge) => {
    start({ deploy_diff: () => diff({ removed: ["x", "y"], removedCount: 2 }) });
    wrap(<DeployReviewDialog target={target({ deleteRemoved })} sessionId="s1" onClose={() => undefined} onDeploy={() => undefined} />);
    expect((await screen.findByTestId("review-badge-removed", undefined, { timeout: 5000 })).textContent).toBe(badge);
  });

  it("saves the edited excludes into the target before handing it over", async () => {
    start({ deploy_diff: () => diff() });
    const onDeploy = vi.fn();
    wrap(<DeployReviewDialog target={target()} sessionId="s1" onClose={() => undefined} onDeploy={onDeploy} />);
    fireEvent.change(screen.getByTestId("review-excludes"), { target: { value: "logs\n# note\n\nuploads" } });
    const button = await screen.findByText("Deploy 1.0 KB", undefined, { timeout: 5000 });
    await vi.waitFor(() => expect(button).toHaveProperty("disabled", false));
    fireEvent.click(button);
    expect(onDeploy.mock.calls[0][0].excludes).toEqual(["logs", "uploads"]);
    expect((useInventoryStore.getState().deployTargets.t1 as DeployTarget).excludes).toEqual(["logs", "uploads"]);
  });
});

describe("unit bindings", () => {
  const bindings = (n: number): SystemdBinding[] => Array.from({ length: n }, (_, i) => ({ unit: `u${i}.service`, scope: "system", restart: true }));

  it("keeps one binding per unit and scope", async () => {
    start({ systemd_list: () => [] });
    let value: SystemdBinding[] = [];
    const onChange = (v: SystemdBinding[]) => (value = v);
    const view = wrap(<UnitBindings value={value} onChange={onChange} />);
    const add = (text: string) => {
      fireEvent.change(screen.getByTestId("unit-input"), { target: { value: text } });
      fireEvent.click(screen.getByTestId("unit-add"));
      view.rerender(
        <QueryClientProvider client={queryClient}>
          <TooltipProvider>
            <UnitBindings value={value} onChange={onChange} />
          </TooltipProvider>
        </QueryClientProvider>,
      );
    };
    add("api");
    add(" api ");
    expect(value).toEqual([{ unit: "api.service", scope: "system", restart: true }]);
    fireEvent.click(screen.getByRole("radio", { name: "user" }));
    add("api");
    expect(value.map((b) => `${b.unit}@${b.scope}`)).toEqual(["api.service@system", "api.service@user"]);
  });

  it("replaces the input row with the limit's notice at 20 bindings", () => {
    start({});
    wrap(<UnitBindings value={bindings(20)} onChange={() => undefined} />);
    expect(screen.queryByTestId("unit-input")).toBeNull();
    expect(screen.getByText("At most 20 units on one record.")).toBeTruthy();
  });
});

describe("activating a release", () => {
  function answerConfirms(answer: ConfirmAnswer) {
    return usePromptsStore.subscribe((s) => {
      const head = s.queue[0];
      if (head?.kind === "confirm") queueMicrotask(() => usePromptsStore.getState().answer(head.id, answer));
    });
  }
  const releases = () => [
    { name: "20261218-100000", path: "/srv/site/releases/20261218-100000", createdAt: "2026-12-18T10:00:00Z", isCurrent: true },
    { name: "20261217-100000", path: "/srv/site/releases/20261217-100000", createdAt: null, isCurrent: false },
  ];
  const bound = target({ useReleases: true, systemdUnits: [{ unit: "app.service", scope: "user", restart: true }] });

  it.each([
    ["once", ["app.service"], "Now serving 20261217-100000"],
    ["always", [], "Switched current to 20261217-100000"],
  ] as const)("answered %s, restarts %j and says %j", async (answer, restarted, message) => {
    start({ deploy_releases: releases, deploy_rollback: () => null, systemd_action: () => null });
    const stop = answerConfirms(answer);
    const onClose = vi.fn();
    wrap(<ReleasesDialog target={bound} sessionId="s1" onClose={onClose} />);
    fireEvent.click(await screen.findByText("Activate"));
    await vi.waitFor(() => expect(onClose).toHaveBeenCalled());
    stop();
    expect(core.of("deploy_rollback")).toEqual([{ sessionId: "s1", remotePath: "/srv/site", release: "20261217-100000" }]);
    expect(core.of("systemd_action").map((a) => a.unit)).toEqual(restarted);
    expect(toasts.find(([kind]) => kind === "success")?.[1]).toBe(message);
  });
});

describe("the deploy panel", () => {
  it("lists this session's runs only, shows a target running while its run is live, and stamps a setup once", async () => {
    start({});
    useInventoryStore.setState({ deployTargets: { t1: target({ hooks: [{ command: "migrate", phase: "post", once: true }] }), t2: target({ id: "t2", name: "Other", server: "p2" }) } });
    const d = useDeployStore.getState();
    d.apply(run({ id: "mine", status: "cancelling", localPath: "/home/me/site", remotePath: "/srv/site" }));
    d.apply(run({ id: "theirs", sessionId: "s2", status: "uploading" }));
    wrap(<DeployPanel />);
    expect(screen.getByText("Site")).toBeTruthy();
    expect(screen.queryByText("Other")).toBeNull();
    expect(screen.getByTestId("deploy-target-deploy").textContent).toBe("Running");
    expect(screen.getByTestId("run-card-mine")).toBeTruthy();
    expect(screen.queryByTestId("run-card-theirs")).toBeNull();
    expect(screen.getByText("Stopping…")).toBeTruthy();

    await act(async () => d.apply(run({ id: "mine", status: "completed", setupRan: true, targetId: "t1", added: 1 })));
    expect(screen.getByTestId("deploy-target-deploy").textContent).toBe("Deploy");
    const stamp = (useInventoryStore.getState().deployTargets.t1 as DeployTarget).setupCompletedAt;
    expect(stamp).toBeTruthy();
    await act(async () => d.apply(run({ id: "again", status: "completed", setupRan: true, targetId: "t1" })));
    expect((useInventoryStore.getState().deployTargets.t1 as DeployTarget).setupCompletedAt).toBe(stamp);
  });

  it("asks for a connection on the local session and for a first target on a server", () => {
    start({});
    useInventoryStore.setState({ deployTargets: {} });
    wrap(<DeployPanel />);
    expect(screen.getByText("No deploy targets")).toBeTruthy();
    expect(screen.getByText("Add a target")).toBeTruthy();
  });
});

describe("the folder comparison", () => {
  it("caps what it lists at 99 but uploads every difference, with the defaults and nothing run around it", async () => {
    const added = Array.from({ length: 99 }, (_, i) => ({ path: `f${i}.txt`, size: 1 }));
    start({ files_compare: () => diff({ added, addedCount: 250, unchanged: 0, hashed: false, bytes: 250 }), deploy_start: () => ({}) });
    const onOpenChange = vi.fn();
    wrap(<CompareDialog sessionId="s1" localPath="/home/me/site" remotePath="/" open onOpenChange={onOpenChange} />);
    expect((await screen.findByTestId("diff-badge-added")).textContent).toBe("99+ only local");
    expect(screen.getByTestId("diff-added").querySelectorAll("li")).toHaveLength(99);
    expect(screen.getByText("The server has no sha256sum, so files were compared by size only.")).toBeTruthy();
    expect(core.of("files_compare")).toEqual([{ sessionId: "s1", localPath: "/home/me/site", remotePath: "/" }]);
    fireEvent.click(screen.getByTestId("compare-upload"));
    await vi.waitFor(() => expect(onOpenChange).toHaveBeenCalledWith(false));
    expect(toasts.find(([kind]) => kind === "success")?.[1]).toBe("Uploading 250 files");
    expect(core.of("deploy_start")[0].request).toMatchObject({ localPath: "/home/me/site", remotePath: "/", excludes: [], releases: false, deleteRemoved: false, runSetup: false, restartUnit: false });
  });

  it("keeps the pair as a target of the session's server", async () => {
    start({ files_compare: () => diff() });
    wrap(<CompareDialog sessionId="s1" localPath="/home/me/shop/" remotePath="/srv/shop" open onOpenChange={() => undefined} />);
    await screen.findByTestId("diff-body");
    fireEvent.click(screen.getByTestId("compare-save-target"));
    const saved = Object.values(useInventoryStore.getState().deployTargets).find((t) => t.id !== "t1") as DeployTarget;
    expect(saved).toMatchObject({ server: "p1", name: "shop", localPath: "/home/me/shop/", remotePath: "/srv/shop", keepReleases: 5, useReleases: false });
    expect(toasts.find(([kind]) => kind === "success")?.[1]).toBe("Saved shop to Deploy");
  });
});

describe("the local preview", () => {
  const entry = (relative: string, kind: "file" | "directory", children: DeployPreviewEntry[] = []): DeployPreviewEntry => ({
    name: relative.split("/").pop()!,
    relative,
    kind,
    size: 2048,
    fileCount: kind === "file" ? 1 : 150,
    truncated: false,
    children,
  });
  const tree = [entry("build", "directory", [entry("build/a.js", "file")]), entry("app.py", "file")];

  it("lists the tree in order with depths, and disables a row's Exclude once a line names it", async () => {
    expect(flattenPreview(tree).map((r) => `${r.depth}:${r.entry.relative}`)).toEqual(["0:build", "1:build/a.js", "0:app.py"]);
    const previews: unknown[] = [];
    start({ deploy_local_preview: (a) => (previews.push(a), { root: a.localPath, entries: tree, includedFiles: 151, includedBytes: 4096, skipped: 0, truncated: true }) });
    const onExclude = vi.fn();
    const view = wrap(<LocalPreview localPath=" /home/me/site " excludes={[]} onExclude={onExclude} />);
    // The preview waits out its 280 ms pause first; a loaded machine adds to it.
    expect((await screen.findByTestId("preview-summary", undefined, { timeout: 5000 })).textContent).toBe("99+ files · 4.0 KB to copy. Exclude generated data so it is not scanned.");
    expect(previews).toEqual([{ localPath: "/home/me/site", excludes: mergeExcludes([]) }]);
    const row = screen.getByTestId("preview-row-build");
    expect(row.textContent).toBe("build99+Exclude");
    fireEvent.click(row.querySelector("button")!);
    expect(onExclude).toHaveBeenCalledWith("build");
    view.rerender(
      <QueryClientProvider client={queryClient}>
        <TooltipProvider>
          <LocalPreview localPath=" /home/me/site " excludes={["build"]} onExclude={onExclude} />
        </TooltipProvider>
      </QueryClientProvider>,
    );
    expect(screen.getByTestId("preview-row-build").querySelector("button")).toHaveProperty("disabled", true);
    expect(screen.getByTestId("preview-row-build").textContent).toContain("Excluded");
    await vi.waitFor(() => expect(previews).toHaveLength(2), { timeout: 5000 });
    expect(previews[1]).toEqual({ localPath: "/home/me/site", excludes: mergeExcludes(["build"]) });
  });
});

describe("the nginx site dialog", () => {
  it("shows a config file's own nginx text in full and sends it only once the user accepts it", async () => {
    start({ nginx_create_site: () => ({}) });
    const advanced = "server {\n  listen 80;\n  server_name app.example.com;\n  location / { proxy_pass http://127.0.0.1:9000; }\n}";
    wrap(
      <NginxSiteDialog
        sessionId="s1"
        remotePath="/srv/app"
        useReleases
        initial={{ name: "app.example.com", serverName: "app.example.com", mode: "proxy", advancedConfig: advanced }}
        open
        onOpenChange={() => undefined}
      />,
    );
    expect(screen.getByTestId("site-advanced").querySelector("pre")?.textContent).toBe(advanced);
    const create = screen.getByTestId("site-create");
    expect(create).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByTestId("site-accept-advanced"));
    expect(create).toHaveProperty("disabled", false);
    fireEvent.click(create);
    await vi.waitFor(() => expect(core.of("nginx_create_site")).toHaveLength(1));
    expect(core.of("nginx_create_site")[0].request).toEqual({
      name: "app.example.com",
      serverName: "app.example.com",
      proxyPass: "http://127.0.0.1:8000",
      root: null,
      enable: true,
      issueTls: false,
      tlsEmail: null,
      advancedConfig: advanced,
    });
  });

  it("refuses a site name that is not a domain", () => {
    start({});
    wrap(<NginxSiteDialog sessionId="s1" remotePath="/srv/app" useReleases={false} open onOpenChange={() => undefined} />);
    fireEvent.change(screen.getByTestId("site-name"), { target: { value: "not a domain" } });
    expect(screen.getByTestId("site-server-name")).toHaveProperty("value", "not a domain");
    expect(screen.getByTestId("site-create")).toHaveProperty("disabled", true);
    expect(screen.getAllByRole("alert").length).toBeGreaterThan(0);
  });
});
