import { afterEach, describe, expect, it, vi } from "vitest";
import { act, screen, waitFor, within } from "@testing-library/react";
import { toasts } from "@/test/toastMock";
import { sessionSnapshot } from "@/test/snapshots";
import { useSessionsStore } from "@/stores/sessions";
import { useInventoryStore } from "@/stores/inventory";
import type { PortForwardSpec } from "@/features/inventory/types";
import type { UfwRule, UfwStatus } from "@/types/ipc";
import { coreError, renderTab, SUDO } from "@/test/serviceTabs";
import { forwardPorts } from "./firewall";
import { FirewallTab } from "./FirewallTab";

vi.mock("sonner", () => import("@/test/toastMock"));
vi.mock("../sudoPassword", () => ({ ensureSudoPasswordForSession: async () => "sudo-pw" }));
afterEach(() => {
  toasts.length = 0;
  useSessionsStore.setState({ sessions: {}, order: [] });
});

const rule = (number: number, to: string, ipv6 = false, from = "Anywhere"): UfwRule => ({ number, to, action: "ALLOW IN", from, ipv6 });
const status = (rules: UfwRule[], active = true): UfwStatus => ({ active, defaultIncoming: "deny (incoming)", defaultOutgoing: "allow (outgoing)", logging: "on", rules });
const fwd = (kind: PortForwardSpec["kind"], bindPort: number): PortForwardSpec => ({ kind, bindPort, targetHost: "127.0.0.1", targetPort: 80 });

function withProfileForwards(forwards: PortForwardSpec[]) {
  act(() => {
    useSessionsStore.getState().add(sessionSnapshot("s1", "p1"), "s1");
    useInventoryStore.setState((s) => ({ servers: { ...s.servers, p1: { id: "p1", options: { port_forwards: forwards } } as never } }));
  });
}

describe("ports from saved forwards", () => {
  it.each<[string, PortForwardSpec[] | undefined, number[]]>([
    ["no profile forwards", undefined, []],
    // Local and dynamic forwards listen on this computer: their ports are not the server's.
    ["only local and dynamic forwards", [fwd("local", 5432), fwd("dynamic", 1080)], []],
    ["remote forwards, sorted and once each, port 0 dropped", [fwd("remote", 9000), fwd("local", 8080), fwd("remote", 0), fwd("remote", 3000), fwd("remote", 9000), fwd("dynamic", 2000)], [3000, 9000]],
  ])("%s", (_case, forwards, ports) => expect(forwardPorts(forwards)).toEqual(ports));

  it("the strip names the profile's remote forward ports and allows them", async () => {
    withProfileForwards([fwd("local", 8080), fwd("remote", 9000), fwd("dynamic", 1080), fwd("remote", 3000)]);
    const { core, user } = renderTab(<FirewallTab sessionId="s1" />, { ufw_status: () => status([]), ufw_allow_ports: () => null });
    const strip = await screen.findByTestId("ufw-forward-ports");
    expect(strip).toHaveTextContent("Open ports from saved forwards: 3000, 9000");
    await user.click(within(strip).getByRole("button", { name: "Allow" }));
    await waitFor(() => expect(core.of("ufw_allow_ports")).toEqual([{ sessionId: "s1", ports: [3000, 9000], sudoPassword: SUDO }]));
    expect(toasts).toContainEqual(["success", "Forward ports allowed", undefined]);
  });
});

describe("the firewall tab", () => {
  it("deletes a rule only while it is still under the number clicked", async () => {
    // The list on screen: [1] 22/tcp, [2] 80/tcp. Meanwhile someone deleted 22/tcp: ufw renumbered.
    let server = status([rule(1, "22/tcp"), rule(2, "80/tcp"), rule(2, "80/tcp", true)]);
    const { core, user } = renderTab(<FirewallTab sessionId="s1" />, { ufw_status: () => server, ufw_delete_rule: () => null });
    await screen.findByTestId("ufw-rules");
    // An IPv4 and an IPv6 rule of one number are two rows.
    expect(screen.getAllByTestId("ufw-rule").map((r) => r.textContent)).toEqual(["[1]22/tcpALLOW INAnywhere", "[2]80/tcpALLOW INAnywhere", "[2]80/tcpALLOW INAnywherev6"]);
    server = status([rule(1, "80/tcp"), rule(2, "80/tcp", true)]);
    await user.click(within(screen.getAllByTestId("ufw-rule")[1]!).getByRole("button", { name: "Delete rule" }));
    await waitFor(() => expect(screen.getAllByTestId("ufw-rule")).toHaveLength(2));
    expect(core.of("ufw_delete_rule")).toEqual([]);
    expect(toasts.map((t) => t[1])).toContain("The rules changed on the server, nothing was deleted");
    expect(screen.getAllByTestId("ufw-rule")[0]).toHaveTextContent("[1]80/tcp");
    // From the list as it is now, the same click deletes rule 1.
    await user.click(within(screen.getAllByTestId("ufw-rule")[0]!).getByRole("button", { name: "Delete rule" }));
    await waitFor(() => expect(core.of("ufw_delete_rule")).toEqual([{ sessionId: "s1", number: 1, sudoPassword: SUDO }]));
  });

  it("adds a rule with a blank from as null, holding the other actions back meanwhile", async () => {
    let finish!: () => void;
    withProfileForwards([fwd("remote", 9000)]);
    const { core, user } = renderTab(<FirewallTab sessionId="s1" />, {
      ufw_status: () => status([rule(1, "22/tcp")], false),
      ufw_add_rule: () => new Promise<null>((r) => (finish = () => r(null))),
    });
    await screen.findByTestId("ufw-rules");
    await user.click(screen.getByRole("button", { name: "Deny" }));
    const port = screen.getByLabelText("Port / app");
    await user.clear(port);
    expect(screen.getByTestId("ufw-add")).toBeDisabled();
    await user.type(port, " 8080/tcp ");
    await user.type(screen.getByLabelText("From (optional)"), "   ");
    await user.click(screen.getByTestId("ufw-add"));
    await waitFor(() => expect(screen.getByTestId("ufw-toggle")).toBeDisabled());
    expect(screen.getByTestId("ufw-toggle")).toHaveTextContent("Enable");
    expect(screen.getByRole("button", { name: "Delete rule" })).toBeDisabled();
    expect(within(screen.getByTestId("ufw-forward-ports")).getByRole("button", { name: "Allow" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Refresh" })).toBeEnabled();
    await act(async () => finish());
    await waitFor(() => expect(screen.getByTestId("ufw-toggle")).toBeEnabled());
    expect(core.of("ufw_add_rule")).toEqual([{ sessionId: "s1", request: { action: "deny", port: "8080/tcp", from: null, comment: "kavrin" }, sudoPassword: SUDO }]);
    expect(toasts).toContainEqual(["success", "Rule added", undefined]);
    // The form keeps its values for the next rule.
    expect(screen.getByLabelText("Port / app")).toHaveValue(" 8080/tcp ");
  });

  it("a failed status says UFW unavailable with the core's message", async () => {
    renderTab(<FirewallTab sessionId="s1" />, {
      ufw_status: () => {
        throw coreError("ufw status failed: ufw: command not found");
      },
    });
    expect(await screen.findByText("UFW unavailable")).toBeInTheDocument();
    expect(screen.getByText("ufw status failed: ufw: command not found")).toBeInTheDocument();
  });
});
