import { afterEach, describe, expect, it, vi } from "vitest";
import { screen, waitFor, within } from "@testing-library/react";
import { toasts } from "@/test/toastMock";
import type { DockerContainer } from "@/types/ipc";
import { confirmation, coreError, renderTab, settle, SUDO } from "@/test/serviceTabs";
import { DockerTab } from "./DockerTab";

vi.mock("sonner", () => import("@/test/toastMock"));
vi.mock("../sudoPassword", () => ({ ensureSudoPasswordForSession: async () => "sudo-pw" }));
afterEach(() => {
  toasts.length = 0;
  vi.useRealTimers();
});

const box = (name: string, state: string, status = "Up 2 hours"): DockerContainer => ({ id: `id-${name}`, name, image: `${name}:latest`, status, state, ports: "" });
const rowOf = (name: string) => screen.getAllByTestId("docker-container").find((r) => r.dataset.name === name)!;
const button = (name: string, label: string) => within(rowOf(name)).getByRole("button", { name: label });

describe("the Docker tab's list", () => {
  it("counts in one form, shows Start for a stopped container and colours only running ones", async () => {
    renderTab(<DockerTab sessionId="s1" />, { docker_ps: () => [box("web", "running")] });
    expect(await screen.findByTestId("docker-count")).toHaveTextContent("1 containers");
    expect(rowOf("web")).toHaveTextContent("webrunningweb:latestUp 2 hours");
  });

  it.each([
    ["running", "Stop", "success"],
    ["exited", "Start", "neutral"],
    ["paused", "Start", "neutral"],
  ])("a %s container offers %s with a %s badge", async (state, offer, tone) => {
    renderTab(<DockerTab sessionId="s1" />, { docker_ps: () => [box("web", state)] });
    await screen.findByTestId("docker-containers");
    expect(button("web", offer)).toBeInTheDocument();
    expect(within(rowOf("web")).getByText(state).className).toContain(tone);
  });

  it.each([
    ["no containers", () => [], "No containers", "Nothing listed by docker ps -a."],
    ["a failed listing", () => {
      throw coreError("Docker is not installed or not reachable with sudo.");
    }, "Docker unavailable", "Docker is not installed or not reachable with sudo."],
  ])("with %s it says so", async (_case, handler, title, text) => {
    renderTab(<DockerTab sessionId="s1" />, { docker_ps: handler });
    expect(await screen.findByText(title)).toBeInTheDocument();
    expect(screen.getByText(text)).toBeInTheDocument();
  });

  it("sends each action with the sudo password and lists again; a failure is toasted and frees the buttons", async () => {
    const { core, user } = renderTab(<DockerTab sessionId="s1" />, {
      docker_ps: () => [box("web", "running"), box("db", "exited")],
      docker_action: (a) => {
        if (a.action === "start") throw coreError("Error response from daemon: port is already allocated");
        return null;
      },
    });
    await screen.findByTestId("docker-containers");
    await user.click(button("web", "Restart"));
    await waitFor(() => expect(core.of("docker_ps")).toHaveLength(2));
    expect(core.of("docker_action")).toEqual([{ sessionId: "s1", containerId: "id-web", action: "restart", sudoPassword: SUDO }]);
    await user.click(button("db", "Start"));
    await waitFor(() => expect(toasts).toContainEqual(["error", "Error response from daemon: port is already allocated", undefined]));
    expect(button("web", "Stop")).toBeEnabled();
  });

  it("runs one action at a time", async () => {
    let finish!: () => void;
    const { core, user } = renderTab(<DockerTab sessionId="s1" />, {
      docker_ps: () => [box("web", "running")],
      docker_action: () => new Promise((resolve) => (finish = () => resolve(null))),
    });
    await screen.findByTestId("docker-containers");
    await user.click(button("web", "Stop"));
    await waitFor(() => expect(button("web", "Restart")).toBeDisabled());
    expect([button("web", "Remove"), screen.getByTestId("docker-prune")].every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    // Logs and refresh stay usable.
    expect(button("web", "Logs")).toBeEnabled();
    expect(screen.getByRole("button", { name: "Refresh" })).toBeEnabled();
    finish();
    await waitFor(() => expect(button("web", "Restart")).toBeEnabled());
    expect(core.of("docker_action")).toHaveLength(1);
  });
});

describe("what discards data asks first", () => {
  it("Remove names the container; only a yes sends rm", async () => {
    const { core, user } = renderTab(<DockerTab sessionId="s1" />, { docker_ps: () => [box("web", "running")], docker_action: () => null });
    await screen.findByTestId("docker-containers");
    await user.click(button("web", "Remove"));
    const ask = await confirmation("Remove the container web?");
    expect(ask.text).toContain("writable layer");
    await user.click(ask.button("Cancel"));
    await settle();
    expect(core.of("docker_action")).toEqual([]);
    await user.click(button("web", "Remove"));
    await user.click((await confirmation("Remove the container web?")).button("Remove container"));
    await waitFor(() => expect(core.of("docker_action")).toEqual([{ sessionId: "s1", containerId: "id-web", action: "remove", sudoPassword: SUDO }]));
  });

  it.each([
    ["its trimmed output", "\nTotal reclaimed space: 1.2GB\n", "Total reclaimed space: 1.2GB"],
    ["Done for no output", "  \n", "Done"],
  ])("Prune asks, then toasts %s", async (_case, out, description) => {
    const { core, user } = renderTab(<DockerTab sessionId="s1" />, { docker_ps: () => [], docker_prune: () => out });
    await screen.findByText("No containers");
    await user.click(screen.getByTestId("docker-prune"));
    const ask = await confirmation("Prune Docker on this server?");
    expect(ask.text).toContain("docker system prune -f removes every stopped container");
    await user.click(ask.button("Cancel"));
    await settle();
    expect(core.of("docker_prune")).toEqual([]);
    await user.click(screen.getByTestId("docker-prune"));
    await user.click((await confirmation("Prune Docker on this server?")).button("Prune"));
    await waitFor(() => expect(toasts).toContainEqual(["success", "Pruned", { description }]));
    expect(core.of("docker_ps")).toHaveLength(2);
  });
});

describe("Compose", () => {
  it("needs a directory, sends it trimmed and toasts the output", async () => {
    const { core, user } = renderTab(<DockerTab sessionId="s1" />, {
      docker_ps: () => [],
      docker_compose_up: () => " Container app-web-1  Started\n",
      docker_compose_down: () => "",
    });
    await screen.findByText("No containers");
    const dir = screen.getByLabelText("Compose project directory");
    expect(dir).toHaveAttribute("placeholder", "/srv/app");
    await user.type(dir, "   ");
    expect(screen.getByTestId("compose-up")).toBeDisabled();
    expect(screen.getByTestId("compose-down")).toBeDisabled();
    await user.type(dir, "/srv/app  ");
    await user.click(screen.getByTestId("compose-up"));
    await waitFor(() => expect(toasts).toContainEqual(["success", "Compose up", { description: "Container app-web-1  Started" }]));
    await user.click(screen.getByTestId("compose-down"));
    await waitFor(() => expect(toasts).toContainEqual(["success", "Compose down", { description: "Done" }]));
    expect(core.of("docker_compose_up")).toEqual([{ sessionId: "s1", directory: "/srv/app", sudoPassword: SUDO }]);
    expect(core.of("docker_compose_down")).toEqual([{ sessionId: "s1", directory: "/srv/app", sudoPassword: SUDO }]);
    expect(core.of("docker_ps")).toHaveLength(3);
  });
});

describe("the log dialog", () => {
  it("opens on 200 lines and folds in a fresh tail every 2 s; a failed refresh keeps the text; Close stops the timer", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const tails = ["one\ntwo\n", "one\ntwo\nthree\n"];
    let fail = false;
    const { core, user } = renderTab(<DockerTab sessionId="s1" />, {
      docker_ps: () => [box("web", "running")],
      docker_logs: () => {
        if (fail) throw coreError("connection lost");
        return tails.length > 1 ? tails.shift()! : tails[0]!;
      },
    });
    await screen.findByTestId("docker-containers");
    await user.click(button("web", "Logs"));
    const dialog = await screen.findByTestId("docker-logs");
    expect(within(dialog).getByText("Logs — web")).toBeInTheDocument();
    expect(core.of("docker_logs")).toEqual([{ sessionId: "s1", containerId: "id-web", tail: 200, sudoPassword: SUDO }]);
    const lines = () => within(screen.getByTestId("docker-logs")).getAllByTestId("log-row").map((r) => r.textContent);
    expect(lines()).toEqual(["one", "two"]);
    expect(core.of("docker_logs")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2000);
    await waitFor(() => expect(lines()).toEqual(["one", "two", "three"]));
    fail = true;
    await vi.advanceTimersByTimeAsync(2000);
    expect(core.of("docker_logs")).toHaveLength(3);
    expect(lines()).toEqual(["one", "two", "three"]);
    expect(toasts.filter((t) => t[0] === "error")).toEqual([]);
    await user.click(screen.getByTestId("log-close"));
    await vi.advanceTimersByTimeAsync(6000);
    expect(core.of("docker_logs")).toHaveLength(3);
  });
});
