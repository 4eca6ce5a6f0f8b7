import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { DEFAULT_INVENTORY, useInventoryStore } from "@/stores/inventory";
import { saveServer } from "@/features/inventory/store";
import { ServerDialog } from "@/features/inventory/ServerDialog";
import type { ServerProfile, ServerSecret } from "@/features/inventory/types";
import { provideVault } from "@/features/inventory/vault";
import { installScriptedCore } from "@/test/scriptedCore";
import { ConnectionDialogs } from "./ConnectionDialogs";
import { askCredentials, askHostKey, useConnectionStore } from "./store";

let unlocked = true;
const sealedBy = (id: string, s: ServerSecret) => JSON.stringify({ id, s });
const opened = (id: string, t: string) => {
  const v = JSON.parse(t) as { id: string; s: ServerSecret };
  if (v.id !== id) throw new Error("wrong record");
  return v.s;
};

let core: ReturnType<typeof installScriptedCore>;
beforeEach(() => {
  unlocked = true;
  provideVault({
    isUnlocked: () => unlocked,
    ensureUnlocked: async () => unlocked,
    protectionLevel: () => "low",
    keyMissing: () => false,
    encrypt: async (id, s) => sealedBy(id, s),
    decrypt: async (id, t) => opened(id, t),
  });
  core = installScriptedCore({ local_home: () => "/home/me", local_read_text: (a) => ({ text: `KEY FROM ${a.path}`, invalidUtf8: false }) });
  useInventoryStore.setState({ ...DEFAULT_INVENTORY, dirty: { servers: [], folders: [], snippets: [], deployTargets: [], gitCheckouts: [], knownHosts: [] } });
  useConnectionStore.setState({ hostKeyQueue: [], credentialQueue: [], hostKeyRequest: null, credentialRequest: null, interactiveQueue: [] });
});
afterEach(() => {
  core.uninstall();
  provideVault(null);
});

const stored = (id: string) => useInventoryStore.getState().servers[id] as ServerProfile;

describe("the server dialog", () => {
  it("refuses a missing host and an impossible port, then saves a sealed password", async () => {
    const user = userEvent.setup();
    let open = true;
    render(<ServerDialog open onOpenChange={(o) => (open = o)} />);
    await user.click(screen.getByTestId("server-dialog-save"));
    expect(screen.getByRole("alert")).toHaveTextContent("A hostname or IP address is required.");
    await user.type(screen.getByLabelText("Host"), " web.lan ");
    const port = screen.getByLabelText("Port");
    await user.clear(port);
    await user.type(port, "99999");
    await user.click(screen.getByTestId("server-dialog-save"));
    expect(screen.getByRole("alert")).toHaveTextContent("The port must be a number from 1 to 65535.");
    await user.clear(port);
    await user.type(port, "2222");
    await user.type(screen.getByLabelText("Password"), "s3cret");
    await user.click(screen.getByTestId("server-dialog-save"));
    await waitFor(() => expect(open).toBe(false));
    const [saved] = Object.values(useInventoryStore.getState().servers) as ServerProfile[];
    expect(saved).toMatchObject({ label: "web.lan", host: "web.lan", port: 2222, username: "root", options: { auto_reconnect: true } });
    expect(opened(saved.id, saved.secretCiphertext)).toEqual({ password: "s3cret" });
  });

  it("takes a refused save to the field's own tab, focuses it and keeps the message in view", async () => {
    const scrolled = vi.spyOn(Element.prototype, "scrollIntoView");
    const user = userEvent.setup();
    render(<ServerDialog open onOpenChange={() => {}} />);
    await user.click(screen.getByText("Advanced settings"));
    const tab = (name: string) => screen.getByRole("tab", { name });
    for (const [away, field, message] of [
      ["Authentication", "Host", "A hostname or IP address is required."],
      ["Advanced", "Port", "The port must be a number from 1 to 65535."],
    ] as const) {
      await user.click(tab(away));
      scrolled.mockClear();
      await user.click(screen.getByTestId("server-dialog-save"));
      const alert = screen.getByRole("alert");
      expect(alert).toHaveTextContent(message);
      await waitFor(() => expect(tab("Connection")).toHaveAttribute("aria-selected", "true"));
      expect(screen.getByLabelText(field)).toHaveFocus();
      expect(scrolled.mock.contexts).toContain(alert);
      // The next case: a host, and a port out of range.
      if (field === "Host") {
        await user.type(screen.getByLabelText("Host"), "web.lan");
        await user.clear(screen.getByLabelText("Port"));
        await user.type(screen.getByLabelText("Port"), "0");
      }
    }
    expect(Object.keys(useInventoryStore.getState().servers)).toHaveLength(0);
    scrolled.mockRestore();
  });

  it("keeps the sealed secret when it could not be read and the fields stay empty", async () => {
    unlocked = false;
    const p2 = saveServer({ id: "db1", label: "db", host: "db.lan", secretCiphertext: sealedBy("db1", { password: "old" }) });
    const p = p2;
    const user = userEvent.setup();
    render(<ServerDialog profile={p2} open onOpenChange={() => {}} />);
    expect(screen.getByText("Edit db")).toBeInTheDocument();
    await user.type(screen.getByLabelText("Name"), "!");
    await user.click(screen.getByTestId("server-dialog-save"));
    await waitFor(() => expect(stored(p.id).label).toBe("db!"));
    expect(stored(p.id).secretCiphertext).toBe(p2.secretCiphertext);
  });

  it("embeds the key file's text, reading a ~/ path under the home folder", async () => {
    const user = userEvent.setup();
    render(<ServerDialog open onOpenChange={() => {}} />);
    await user.click(screen.getByText("Advanced settings"));
    await user.type(screen.getByLabelText("Host"), "k.lan");
    await user.click(screen.getByRole("tab", { name: "Authentication" }));
    await user.click(screen.getByRole("combobox", { name: "Method" }));
    await user.click(await screen.findByRole("option", { name: "Private key" }));
    await user.type(screen.getByLabelText("Key file on this computer"), "~/.ssh/id_ed25519");
    await user.click(screen.getByTestId("server-dialog-save"));
    await waitFor(() => expect(Object.keys(useInventoryStore.getState().servers)).toHaveLength(1));
    const [saved] = Object.values(useInventoryStore.getState().servers) as ServerProfile[];
    expect(saved.authMethod).toBe("private_key");
    expect(opened(saved.id, saved.secretCiphertext)).toEqual({
      identityPath: "~/.ssh/id_ed25519",
      privateKey: "KEY FROM /home/me/.ssh/id_ed25519",
    });
  });
});

describe("the connection dialogs", () => {
  it("shows a changed key loudly; closing the dialog declines", async () => {
    const user = userEvent.setup();
    render(<ConnectionDialogs />);
    const answer = askHostKey({ host: "h", port: 22, fingerprint: "SHA256:new", keyType: "ssh-ed25519", expected: "SHA256:old" });
    expect(await screen.findByText("Host key changed")).toBeInTheDocument();
    expect(screen.getByText("Presented ssh-ed25519")).toBeInTheDocument();
    expect(screen.getByText("Previously trusted")).toBeInTheDocument();
    expect(screen.getByText("SHA256:old")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Close" }));
    expect(await answer).toBe(false);
  });

  it("answers both of two queued host-key requests", async () => {
    const user = userEvent.setup();
    render(<ConnectionDialogs />);
    const first = askHostKey({ host: "a", port: 22, fingerprint: "f1", keyType: "t" });
    const second = askHostKey({ host: "b", port: 22, fingerprint: "f2", keyType: "t" });
    expect(await screen.findByText("Unknown host key")).toBeInTheDocument();
    expect(screen.queryByText("Previously trusted")).not.toBeInTheDocument();
    await user.click(screen.getByTestId("host-key-trust"));
    expect(await first).toBe(true);
    expect(await screen.findByText("b:22")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(await second).toBe(false);
  });

  it("saves a new password on the profile and keeps its stored sudo password", async () => {
    const p = saveServer({ label: "web", host: "web.lan" });
    saveServer({ id: p.id, secretCiphertext: sealedBy(p.id, { password: "old", sudoPassword: "sudo!" }) });
    const user = userEvent.setup();
    render(<ConnectionDialogs />);
    const answer = askCredentials(stored(p.id), "rejected");
    expect(await screen.findByText("web refused the sign-in")).toBeInTheDocument();
    await user.type(screen.getByLabelText("Password"), "new{Enter}");
    expect(await answer).toEqual({ secret: { password: "new" }, authMethod: "password" });
    expect(opened(p.id, stored(p.id).secretCiphertext)).toEqual({ password: "new", sudoPassword: "sudo!" });
  });

  it("starts a rejected agent profile on the password method and asks for a password before sending", async () => {
    const p = saveServer({ label: "ag", host: "ag.lan", authMethod: "agent" });
    const user = userEvent.setup();
    render(<ConnectionDialogs />);
    const answer = askCredentials(stored(p.id), "rejected");
    expect(await screen.findByText("Your SSH agent holds no key this server accepts. Sign in another way to continue.")).toBeInTheDocument();
    await user.type(screen.getByLabelText("Password"), "{Enter}");
    expect(screen.getByText("Enter a password to continue.")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(await answer).toBeNull();
  });

  it("shows a keyboard-interactive round with a hidden field and answers it", async () => {
    core.handlers.ssh_interactive_respond = () => null;
    const user = userEvent.setup();
    render(<ConnectionDialogs />);
    useConnectionStore.getState().pushInteractive({ id: "r1", host: "h", port: 22, username: "u", name: " ", instruction: "", prompts: [{ prompt: "Code: ", echo: false }] });
    expect(await screen.findByText("The server needs another answer")).toBeInTheDocument();
    const field = screen.getByLabelText("Code:");
    expect(field).toHaveAttribute("type", "password");
    await user.type(field, "123456{Enter}");
    await waitFor(() => expect(core.of("ssh_interactive_respond")).toEqual([{ id: "r1", answers: ["123456"] }]));
    expect(screen.queryByText("The server needs another answer")).not.toBeInTheDocument();
  });
});
