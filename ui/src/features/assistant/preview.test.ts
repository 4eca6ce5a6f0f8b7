import { buildToolPreview, runningPreview, toolLabel } from "./preview";

const numbered = (n: number) => Array.from({ length: n }, (_, k) => `line ${k + 1}`).join("\n") + "\n";

describe("write previews", () => {
  it("diffs an edit of one line in a 1,000-line file, with its counts and path", () => {
    const previous = numbered(1000);
    const p = buildToolPreview({
      name: "edit_remote_file",
      args: { path: "/etc/app/app.conf", oldString: "line 500\n", newString: "line five hundred\n" },
      output: "Edited /etc/app/app.conf (1 replacement(s)).",
      previous,
    });
    expect(p).toMatchObject({ kind: "diff", title: "app.conf", path: "/etc/app/app.conf", added: 1, removed: 1, subtitle: "+1 −1 · /etc/app/app.conf" });
    expect(p.diff!.map((r) => r.type)).toEqual(["skip", "eq", "eq", "eq", "del", "add", "eq", "eq", "eq", "skip"]);
    expect(p.truncated).toBeUndefined();
  });

  it.each([
    ["same contents", { previous: "a\nb\n", contents: "a\nb\n" }, { kind: "text", title: "x.conf", subtitle: "No changes" }],
    ["a file that could not be read", { previous: null, contents: "a\nb" }, { kind: "diff", added: 2, removed: 0, subtitle: "+2 −0 · /srv/x.conf" }],
  ])("a write of %s", (_, { previous, contents }, expected) => {
    const p = buildToolPreview({ name: "write_remote_file", args: { path: "/srv/x.conf", contents }, output: "Wrote /srv/x.conf", previous });
    expect(p).toMatchObject({ ...expected, title: "x.conf" });
  });

  it("cuts a diff to 400 rows, counting every change", () => {
    const p = buildToolPreview({ name: "nginx_write", args: { contents: numbered(500) }, path: "/etc/nginx/sites-available/app", output: "Wrote", previous: "" });
    expect(p).toMatchObject({ kind: "diff", added: 500, truncated: true, title: "app" });
    expect(p.diff).toHaveLength(400);
  });

  it("an edit whose snippet is not in the known contents falls back to the output", () => {
    const p = buildToolPreview({ name: "edit_remote_file", args: { path: "/a", oldString: "zzz", newString: "y" }, output: "Edited /a (1 replacement(s)).", previous: "abc" });
    expect(p).toMatchObject({ kind: "text", content: "Edited /a (1 replacement(s))." });
  });
});

describe("command previews", () => {
  it.each([
    ["exit 2\nout\nerr-ish", { exitCode: 2, stdout: "out\nerr-ish", subtitle: "exit 2" }],
    ["exit 0", { exitCode: 0, stdout: "", subtitle: "exit 0" }],
    ["no code here", { exitCode: null, stdout: "no code here" }],
  ])("remote_exec output %j", (output, expected) => {
    const p = buildToolPreview({ name: "remote_exec", args: { command: "ls /srv" }, output });
    expect(p).toMatchObject({ kind: "command", title: "ls /srv", command: "ls /srv", stderr: "", ...expected });
    if (expected.exitCode === null) expect(p.subtitle).toBeUndefined();
  });

  it("takes standard output, standard error and the code from the result when it carries them", () => {
    const p = buildToolPreview({ name: "remote_exec", args: { command: "false" }, output: "exit 1\n\nbad", stdout: "", stderr: "bad", exitCode: 1 });
    expect(p).toMatchObject({ kind: "command", stdout: "", stderr: "bad", exitCode: 1, subtitle: "exit 1" });
  });

  it.each([
    ["docker_logs", { containerId: "web", tail: "50" }, "docker logs --tail 50 web"],
    ["docker_logs", { containerId: "web", tail: "many" }, "docker logs --tail 120 web"],
    ["docker_compose", { action: "up", directory: "/srv/app" }, "docker compose up · /srv/app"],
    ["systemd_journal", { unit: "nginx" }, "journalctl -u nginx"],
    ["nginx_reload", {}, "nginx -t && nginx -s reload"],
    ["certbot_issue", { domains: "a.example b.example" }, "certbot --nginx -d a.example -d b.example"],
    ["certbot_issue", { domains: ["a.example", 3] }, "certbot --nginx -d a.example"],
  ])("%s %j shows %j", (name, args, command) => {
    const p = buildToolPreview({ name, args, output: "started\nexit 0" });
    expect(p).toMatchObject({ kind: "command", title: command, command, stdout: "started\nexit 0", exitCode: 0 });
  });

  it("a command tool without its command text is titled by its label", () => {
    expect(buildToolPreview({ name: "docker_logs", args: {}, output: "exit 3\nboom" })).toMatchObject({ kind: "command", title: "Reading container logs", exitCode: 3 });
  });
});

describe("other previews", () => {
  it.each([
    ["declined", "read_remote_file", "User declined.", { kind: "text", subtitle: "declined" }],
    ["cancelled", "ask_user", "User cancelled.", { kind: "text", subtitle: "declined", title: "hosts" }],
    ["an error", "remote_exec", "Error: Connect to a server first.", { kind: "text", content: "Error: Connect to a server first." }],
    ["a read", "read_remote_file", "hello", { kind: "file", title: "hosts", path: "/etc/hosts", subtitle: "/etc/hosts", content: "hello" }],
    ["a JSON array", "docker_ps", '[{"name":"web"}]', { kind: "json", content: '[\n  {\n    "name": "web"\n  }\n]' }],
    ["text that only begins with [", "list_servers", "[not json", { kind: "text", content: "[not json" }],
    ["plain text", "enable_tools", "Loaded docker: docker_ps", { kind: "text", content: "Loaded docker: docker_ps" }],
  ])("%s", (_, name, output, expected) => {
    expect(buildToolPreview({ name, args: { path: "/etc/hosts" }, output })).toMatchObject(expected);
  });

  it("clips each field over 24,000 characters and marks the preview truncated", () => {
    const big = "x".repeat(30_000);
    const p = buildToolPreview({ name: "remote_exec", args: { command: "cat big" }, output: "", stdout: big, stderr: "short" });
    expect(p.stdout).toBe("x".repeat(24_000) + "\n…(truncated)");
    expect(p.stderr).toBe("short");
    expect(p.truncated).toBe(true);
    expect(buildToolPreview({ name: "local_read_text", args: { path: "/a" }, output: "short" }).truncated).toBeUndefined();
  });

  it("titles by the last path segment, with trailing slashes and backslashes removed", () => {
    expect(buildToolPreview({ name: "list_remote_files", args: { path: "/var/www/" }, output: "ok" }).title).toBe("www");
    expect(buildToolPreview({ name: "list_local_files", args: { path: "C:\\Users\\me\\" }, output: "ok" }).title).toBe("me");
    expect(buildToolPreview({ name: "list_remote_files", args: { path: "/" }, output: "ok" }).title).toBe("Listing server files");
  });
});

describe("running previews and labels", () => {
  it.each([
    ["remote_exec", '{"command":"uptime"}', { kind: "command", title: "uptime", command: "uptime" }],
    ["write_remote_file", '{"path":"/etc/motd"}', { kind: "diff", title: "motd", path: "/etc/motd", subtitle: "/etc/motd" }],
    ["read_remote_file", '{"path":"/etc/motd"}', { kind: "file", title: "motd", path: "/etc/motd", subtitle: "/etc/motd" }],
    ["read_remote_file", "", { kind: "text", title: "Reading a server file" }],
    ["remote_exec", "{not json", { kind: "text", title: "Running a command" }],
    ["remote_exec", "[1]", { kind: "text", title: "Running a command" }],
  ])("%s %j", (name, argumentsText, expected) => {
    expect(runningPreview(name, argumentsText)).toEqual(expected);
  });

  it("labels known tools and spells out unknown ones", () => {
    expect(toolLabel("app_connect_server")).toBe("Connecting");
    expect(toolLabel("some_new_tool")).toBe("some new tool");
    expect(toolLabel("constructor")).toBe("constructor");
  });
});
