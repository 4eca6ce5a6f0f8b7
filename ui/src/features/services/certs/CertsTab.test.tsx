import { afterEach, describe, expect, it, vi } from "vitest";
import { screen, waitFor, within } from "@testing-library/react";
import { toasts } from "@/test/toastMock";
import type { CertificateInfo } from "@/types/ipc";
import { renderTab, SUDO } from "@/test/serviceTabs";
import { CertsTab } from "./CertsTab";

vi.mock("sonner", () => import("@/test/toastMock"));
vi.mock("../sudoPassword", () => ({ ensureSudoPasswordForSession: async () => "sudo-pw" }));
afterEach(() => {
  toasts.length = 0;
});

const cert = (name: string, over: Partial<CertificateInfo>): CertificateInfo => ({
  name,
  domains: [name, `www.${name}`],
  expiry: "2027-03-01 10:00:00+00:00",
  daysRemaining: 73,
  certificatePath: null,
  privateKeyPath: null,
  expired: false,
  expiringSoon: false,
  ...over,
});

describe("the certificates tab", () => {
  it("shows each certificate's state and expiry, and renews one and all", async () => {
    const { core, user } = renderTab(<CertsTab sessionId="s1" />, {
      certbot_certificates: () => [
        cert("a.example.com", {}),
        cert("b.example.com", { expiringSoon: true, daysRemaining: 5 }),
        cert("c.example.com", { expired: true, expiringSoon: true, daysRemaining: -2 }),
        cert("d.example.com", { expiry: "2027-01-01", daysRemaining: null }),
        cert("e.example.com", { expiry: null, daysRemaining: null }),
      ],
      certbot_renew: (a) => (a.name === null ? " \n " : "renewed a.example.com\n"),
    });
    await screen.findByText("5 certificates");
    const rows = screen.getAllByTestId("cert-row");
    expect(rows.map((r) => r.textContent)).toEqual([
      "a.example.comvalida.example.com, www.a.example.com2027-03-01 10:00:00+00:00 · 73 daysRenew",
      "b.example.comexpires soonb.example.com, www.b.example.com2027-03-01 10:00:00+00:00 · 5 daysRenew",
      "c.example.comexpiredc.example.com, www.c.example.com2027-03-01 10:00:00+00:00 · -2 daysRenew",
      "d.example.comvalidd.example.com, www.d.example.com2027-01-01Renew",
      "e.example.comvalide.example.com, www.e.example.comexpiry unknownRenew",
    ]);
    await user.click(within(rows[0]!).getByRole("button", { name: "Renew" }));
    await waitFor(() => expect(toasts).toContainEqual(["success", "Renewed a.example.com", { description: "renewed a.example.com" }]));
    await user.click(screen.getByRole("button", { name: "Renew all" }));
    // Whitespace only from certbot: the description says Done.
    await waitFor(() => expect(toasts).toContainEqual(["success", "Renew finished", { description: "Done" }]));
    expect(core.of("certbot_renew")).toEqual([
      { sessionId: "s1", name: "a.example.com", sudoPassword: SUDO },
      { sessionId: "s1", name: null, sudoPassword: SUDO },
    ]);
    await waitFor(() => expect(core.of("certbot_certificates")).toHaveLength(3));
  });

  it("with none it points to certbot", async () => {
    renderTab(<CertsTab sessionId="s1" />, { certbot_certificates: () => [] });
    expect(await screen.findByText("No certificates")).toBeInTheDocument();
    expect(screen.getByText("Issue one with certbot, or install the Certbot recipe first.")).toBeInTheDocument();
  });
});
