import { afterEach, describe, expect, it, vi } from "vitest";
import { screen, waitFor, within } from "@testing-library/react";
import { toasts } from "@/test/toastMock";
import type { SystemdUnit } from "@/types/ipc";
import { coreError, renderTab, settle, SUDO } from "@/test/serviceTabs";
import { useServiceListPinsStore } from "../persisted";
import { SystemdTab } from "./SystemdTab";
import { emptyUnitForm, parentFolder, unitEnableControl, unitRows, unitTemplate } from "./units";

vi.mock("sonner", () => import("@/test/toastMock"));
vi.mock("../sudoPassword", () => ({ ensureSudoPasswordForSession: async () => "sudo-pw" }));
afterEach(() => {
  toasts.length = 0;
  useServiceListPinsStore.setState({ byProfile: {} });
  vi.useRealTimers();
});

const unit = (name: string, activeState: string, unitFileState = "enabled", description = `${name} daemon`): SystemdUnit => ({
  name,
  loadState: "loaded",
  activeState,
  subState: activeState === "active" ? "running" : "dead",
  description,
  scope: "system",
  unitFileState,
});
const UNITS = [unit("nginx.service", "active"), unit("cron.service", "active", "enabled-runtime", "Regular background program processing daemon"), unit("app.service", "failed", "disabled"), unit("getty@tty1.service", "inactive", "static")];
const rowOf = (name: string) => screen.getAllByTestId("systemd-unit").find((r) => r.dataset.unit === name)!;
const button = (name: string, label: string) => within(rowOf(name)).getByRole("button", { name: label });
const names = () => screen.getAllByTestId("systemd-unit").map((r) => r.dataset.unit);

describe("unit rules", () => {
  it.each([
    ["enabled", "Disable", false],
    ["enabled-runtime", "Disable", false],
    ["Enabled", "Disable", false],
    ["disabled", "Enable", false],
    ["static", "Enable", true],
    ["masked", "Enable", true],
    ["", "Enable", true],
  ])("unit-file state %j offers %s (disabled: %s)", (state, label, disabled) => {
    const c = unitEnableControl(state);
    expect([c.label, c.disabled]).toEqual([label, disabled]);
    expect(c.tooltip).toBe(disabled ? "This unit cannot be enabled or disabled" : null);
  });

  it.each<[string, string, string, string[] | undefined, string[]]>([
    ["no needle lists all", "", "", undefined, ["nginx.service", "cron.service", "app.service"]],
    ["name or description, any case", "DAEMON", "", undefined, ["nginx.service", "cron.service"]],
    ["file matches follow, listed unit or placeholder, once each", "ng", "ng", ["cron.service", "nginx.service", "worker.service", "worker.service"], ["nginx.service", "cron.service", "worker.service"]],
    ["an answer for an older needle adds nothing", "ngi", "ng", ["worker.service"], ["nginx.service"]],
  ])("%s", (_case, needle, searched, files, expected) => {
    const units = [unit("nginx.service", "active"), unit("cron.service", "active", "enabled", "Cron daemon"), unit("app.service", "failed", "disabled", "App")];
    expect(unitRows(units, needle, searched, files).map((u) => u.name)).toEqual(expected);
  });

  it("a new unit's template: trimmed fields, blanks as null, the name as the description when it is blank", () => {
    const t = unitTemplate({ ...emptyUnitForm(), name: " myapp ", execStart: " /usr/bin/node server.js ", workingDirectory: "  ", user: " www-data ", restart: " " });
    expect(t).toEqual({ name: "myapp", description: "myapp", workingDirectory: null, execStart: "/usr/bin/node server.js", user: "www-data", environmentFile: null, restart: "on-failure" });
    expect([parentFolder("/srv/app/server"), parentFolder("/server"), parentFolder("/srv/app/")]).toEqual(["/srv/app", "/", "/srv"]);
  });
});

describe("the Systemd tab", () => {
  it("shows each unit's state, its enable button and Start or Stop; a static unit's Enable is disabled", async () => {
    const { core } = renderTab(<SystemdTab sessionId="s1" />, { systemd_list: () => UNITS });
    await screen.findByTestId("systemd-units");
    expect(core.of("systemd_list")).toEqual([{ sessionId: "s1", filter: null, scope: "system", sudoPassword: SUDO }]);
    expect(names()).toEqual(UNITS.map((u) => u.name));
    expect(within(rowOf("nginx.service")).getByText("active").className).toContain("success");
    expect(within(rowOf("app.service")).getByText("failed").className).toContain("danger");
    expect(button("nginx.service", "Stop")).toBeInTheDocument();
    expect(button("app.service", "Start")).toBeInTheDocument();
    expect(button("cron.service", "Disable")).toBeEnabled();
    expect(button("app.service", "Enable")).toBeEnabled();
    expect(button("getty@tty1.service", "Enable")).toBeDisabled();
    expect(within(rowOf("getty@tty1.service")).getByTitle("This unit cannot be enabled or disabled")).toBeInTheDocument();
  });

  it("pinned units come first, in pinning order", async () => {
    const { user } = renderTab(<SystemdTab sessionId="s1" />, { systemd_list: () => UNITS });
    await screen.findByTestId("systemd-units");
    await user.click(button("app.service", "Pin app.service"));
    await user.click(button("cron.service", "Pin cron.service"));
    expect(names()).toEqual(["app.service", "cron.service", "nginx.service", "getty@tty1.service"]);
    // A session without a profile keeps its pins under the session id.
    expect(useServiceListPinsStore.getState().byProfile.s1?.systemd).toEqual(["app.service", "cron.service"]);
  });

  it("a one-character filter searches no unit file; two characters search 350 ms after the last key", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let answer!: (names: string[]) => void;
    const { core, user } = renderTab(<SystemdTab sessionId="s1" />, {
      systemd_list: () => UNITS,
      systemd_search_files: () => new Promise((resolve) => (answer = resolve)),
    });
    await screen.findByTestId("systemd-units");
    await user.type(screen.getByTestId("systemd-filter"), "g");
    await vi.advanceTimersByTimeAsync(1000);
    expect(core.of("systemd_search_files")).toEqual([]);
    expect(names()).toEqual(["nginx.service", "cron.service", "getty@tty1.service"]);
    await user.type(screen.getByTestId("systemd-filter"), "i");
    await vi.advanceTimersByTimeAsync(340);
    expect(core.of("systemd_search_files")).toEqual([]);
    await vi.advanceTimersByTimeAsync(20);
    await waitFor(() => expect(core.of("systemd_search_files")).toEqual([{ sessionId: "s1", query: "gi", scope: "system", sudoPassword: SUDO }]));
    expect(await screen.findByTestId("systemd-searching")).toHaveTextContent("Searching unit files…");
    answer(["nginx.service", "proxy.service"]);
    await waitFor(() => expect(names()).toEqual(["nginx.service", "proxy.service"]));
    expect(screen.queryByTestId("systemd-searching")).toBeNull();
    // Found only in a unit file: a stopped placeholder that can be started.
    expect(rowOf("proxy.service")).toHaveTextContent("Matched in unit file");
    expect(button("proxy.service", "Start")).toBeInTheDocument();
    // Back under two characters, the file matches go at once.
    await user.clear(screen.getByTestId("systemd-filter"));
    await user.type(screen.getByTestId("systemd-filter"), "p");
    expect(names()).toEqual(["cron.service", "app.service"]);
  });

  it("start, stop and enable send the unit with the system scope and list again", async () => {
    const { core, user } = renderTab(<SystemdTab sessionId="s1" />, { systemd_list: () => UNITS, systemd_action: () => null });
    await screen.findByTestId("systemd-units");
    await user.click(button("app.service", "Enable"));
    await waitFor(() => expect(core.of("systemd_list")).toHaveLength(2));
    await user.click(button("nginx.service", "Stop"));
    await waitFor(() => expect(core.of("systemd_list")).toHaveLength(3));
    expect(core.of("systemd_action")).toEqual([
      { sessionId: "s1", unit: "app.service", action: "enable", scope: "system", sudoPassword: SUDO },
      { sessionId: "s1", unit: "nginx.service", action: "stop", scope: "system", sudoPassword: SUDO },
    ]);
  });
});

describe("restart and the journal", () => {
  const journal = (texts: (string | Error)[]) => () => {
    const next = texts.length > 1 ? texts.shift()! : texts[0]!;
    if (next instanceof Error) throw coreError(next.message);
    return next;
  };

  it("shows the old lines, the divider and only the new lines, then keeps following", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const before = "Aug 15 11:00:00 web1 nginx[1]: started\nAug 15 11:00:01 web1 nginx[1]: ready\n";
    const after = "Aug 15 11:00:01 web1 nginx[1]: ready\nAug 15 11:05:00 web1 nginx[2]: started again\n";
    const later = `${after}Aug 15 11:05:03 web1 nginx[2]: serving\n`;
    const { core, user } = renderTab(<SystemdTab sessionId="s1" />, {
      systemd_list: () => UNITS,
      systemd_action: () => null,
      systemd_journal: journal([before, after, later]),
    });
    await screen.findByTestId("systemd-units");
    await user.click(button("nginx.service", "Restart"));
    const dialog = await screen.findByTestId("systemd-journal");
    expect(within(dialog).getByText("Journal — nginx.service")).toBeInTheDocument();
    const rows = () => [...screen.getByTestId("systemd-journal").querySelectorAll("[role=row]")].map((r) => r.lastElementChild?.textContent);
    expect(rows()).toEqual(["started", "ready", "Service restarted", "started again"]);
    expect(core.calls.map((c) => c.cmd).filter((c) => c !== "systemd_list")).toEqual(["systemd_journal", "systemd_action", "systemd_journal"]);
    expect(core.of("systemd_journal")[0]).toEqual({ sessionId: "s1", unit: "nginx.service", lines: 150, scope: "system", sudoPassword: SUDO });
    await vi.advanceTimersByTimeAsync(2000);
    await waitFor(() => expect(rows()).toEqual(["started", "ready", "Service restarted", "started again", "serving"]));
  });

  it.each<[string, (string | Error)[], string[] | null]>([
    ["an unreadable journal opens nothing", [new Error("No journal files were found.")], null],
    ["a journal unreadable after the restart shows the old lines and the divider", ["old line\n", new Error("timed out")], ["old line", "Service restarted"]],
  ])("%s and toasts nothing", async (_case, texts, expected) => {
    const { core, user } = renderTab(<SystemdTab sessionId="s1" />, { systemd_list: () => UNITS, systemd_action: () => null, systemd_journal: journal(texts) });
    await screen.findByTestId("systemd-units");
    await user.click(button("nginx.service", "Restart"));
    await waitFor(() => expect(core.of("systemd_journal")).toHaveLength(2));
    await settle();
    const dialog = screen.queryByTestId("systemd-journal");
    expect(dialog ? [...dialog.querySelectorAll("[role=row]")].map((r) => r.textContent) : null).toEqual(expected);
    expect(toasts).toEqual([]);
  });

  it("a failed restart toasts its error and opens no journal", async () => {
    const { user } = renderTab(<SystemdTab sessionId="s1" />, {
      systemd_list: () => UNITS,
      systemd_action: () => {
        throw coreError("Job for nginx.service failed because the control process exited with error code.");
      },
      systemd_journal: () => "line\n",
    });
    await screen.findByTestId("systemd-units");
    await user.click(button("nginx.service", "Restart"));
    await waitFor(() => expect(toasts).toEqual([["error", "Job for nginx.service failed because the control process exited with error code.", undefined]]));
    expect(screen.queryByTestId("systemd-journal")).toBeNull();
    expect(button("nginx.service", "Restart")).toBeEnabled();
  });
});

describe("unit files", () => {
  it("the editor opens even when its loading dialog was closed, and saves with a reload", async () => {
    let read!: () => void;
    const { core, user } = renderTab(<SystemdTab sessionId="s1" />, {
      systemd_list: () => UNITS,
      systemd_unit_file: () => new Promise((resolve) => (read = () => resolve({ path: "/etc/systemd/system/app.service", contents: "[Service]\nExecStart=/srv/app/run\n", invalidUtf8: false }))),
      systemd_write_unit: () => null,
    });
    await screen.findByTestId("systemd-units");
    await user.click(button("app.service", "Edit unit"));
    const loading = await screen.findByTestId("unit-loading");
    await user.click(within(loading).getByRole("button", { name: "Close" }));
    expect(screen.queryByTestId("unit-loading")).toBeNull();
    read();
    const editor = await screen.findByTestId("unit-editor");
    expect(editor).toHaveTextContent("Edit — app.service");
    expect(editor).toHaveTextContent("/etc/systemd/system/app.service");
    const text = screen.getByTestId("unit-text");
    await user.type(text, "Restart=always");
    await user.click(screen.getByTestId("unit-save"));
    await waitFor(() => expect(screen.queryByTestId("unit-editor")).toBeNull());
    expect(core.of("systemd_write_unit")).toEqual([
      { sessionId: "s1", path: "/etc/systemd/system/app.service", contents: "[Service]\nExecStart=/srv/app/run\nRestart=always", scope: "system", reload: true, sudoPassword: SUDO },
    ]);
    expect(toasts).toContainEqual(["success", "Saved and daemon-reload", undefined]);
    expect(core.of("systemd_list")).toHaveLength(2);
  });

  it("creates a unit from the form, enabled once the name and ExecStart are given", async () => {
    const { core, user } = renderTab(<SystemdTab sessionId="s1" />, { systemd_list: () => UNITS, systemd_create_unit: () => "myapp.service" });
    await screen.findByTestId("systemd-units");
    await user.click(screen.getByTestId("systemd-new-unit"));
    const submit = await screen.findByTestId("unit-create-submit");
    await user.type(screen.getByLabelText("Name"), "myapp");
    expect(submit).toBeDisabled();
    await user.type(screen.getByLabelText("ExecStart"), "  ");
    expect(submit).toBeDisabled();
    await user.type(screen.getByLabelText("ExecStart"), "/usr/bin/node /srv/app/server.js");
    await user.type(screen.getByLabelText("Working directory"), "/srv/app");
    await user.click(submit);
    await waitFor(() => expect(toasts).toContainEqual(["success", "Enabled myapp.service", undefined]));
    expect(core.of("systemd_create_unit")).toEqual([
      {
        sessionId: "s1",
        template: { name: "myapp", description: "myapp", workingDirectory: "/srv/app", execStart: "/usr/bin/node /srv/app/server.js", user: null, environmentFile: null, restart: "on-failure" },
        sudoPassword: SUDO,
      },
    ]);
    expect(screen.queryByTestId("unit-create")).toBeNull();
  });

  it("daemon-reload toasts and lists again", async () => {
    const { core, user } = renderTab(<SystemdTab sessionId="s1" />, { systemd_list: () => UNITS, systemd_daemon_reload: () => null });
    await screen.findByTestId("systemd-units");
    await user.click(screen.getByTestId("systemd-reload"));
    await waitFor(() => expect(toasts).toContainEqual(["success", "daemon-reload done", undefined]));
    expect(core.of("systemd_daemon_reload")).toEqual([{ sessionId: "s1", scope: "system", sudoPassword: SUDO }]);
    expect(core.of("systemd_list")).toHaveLength(2);
  });
});
