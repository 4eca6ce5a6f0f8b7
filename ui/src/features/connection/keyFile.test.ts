import { afterEach, describe, expect, it } from "vitest";
import { installScriptedCore } from "@/test/scriptedCore";
import { chooseKeyFile } from "./keyFile";

let core: ReturnType<typeof installScriptedCore> | undefined;
afterEach(() => core?.uninstall());

describe("choosing a key file", () => {
  it.each([
    { home: "/home/me", picked: "/home/me/.ssh/id_ed25519", start: "/home/me/.ssh", answer: "/home/me/.ssh/id_ed25519" },
    { home: "/root/", picked: ["/root/.ssh/a", "/root/.ssh/b"], start: "/root/.ssh", answer: "/root/.ssh/a" },
    { home: "/home/me", picked: null, start: "/home/me/.ssh", answer: null },
  ])("starts in $start with hidden files listed and answers $answer", async ({ home, picked, start, answer }) => {
    core = installScriptedCore({ local_home: () => home, "plugin:dialog|open": () => picked });
    expect(await chooseKeyFile()).toBe(answer);
    expect(core.of("plugin:dialog|open")).toEqual([expect.objectContaining({ defaultPath: start, showHidden: true, multiple: false, directory: false })]);
  });

  it("still opens the chooser when the home folder is unknown, and a refused chooser answers nothing", async () => {
    core = installScriptedCore({});
    expect(await chooseKeyFile()).toBeNull();
    expect(core.calls.map((c) => c.cmd)).toEqual(["local_home", "plugin:dialog|open"]);
  });
});
