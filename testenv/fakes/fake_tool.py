#!/usr/bin/python3
"""One stand-in for the server tools that cannot run on a test machine (systemctl without systemd as
PID 1, docker without an engine, apt-get without an archive). Installed as /usr/local/sbin/<tool> by
testenv/fakes/install; testenv/README describes the mechanism.

A call belongs to the harness when the caller or one of its ancestors carries KAVRIN_FAKE_HOME in its
environment (sshd's SetEnv puts it into the test users' exec channels; sudo drops it from the
environment, so the ancestors are read). Every other caller is handed to the real program, unchanged.

For a harness call the fake appends one JSON line to $KAVRIN_FAKE_HOME/log.jsonl (tool, argv, uid,
SUDO_USER, cwd, standard input), then answers from $KAVRIN_FAKE_HOME/<tool>.json: first its "rules"
(argv patterns with fixed answers), then the tool's own small model of state (units, containers),
which it writes back to the same file.

Starting Python costs tens of milliseconds of CPU, so installed, this file's first line names front.c
(built by install), which answers a call again that this file remembered (see remember()) and hands
every other call here unchanged.
"""
import fcntl
import json
import os
import re
import select
import sys
import time

TOOL = os.path.basename(sys.argv[0])
HERE = "/usr/local/sbin"
REAL_DIRS = ["/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"]


def harness_home():
    if os.environ.get("KAVRIN_FAKE_HOME"):
        return os.environ["KAVRIN_FAKE_HOME"]
    pid = os.getppid()
    for _ in range(16):
        if pid <= 1:
            return None
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                for item in f.read().split(b"\0"):
                    if item.startswith(b"KAVRIN_FAKE_HOME="):
                        return item.split(b"=", 1)[1].decode()
        except OSError:
            pass  # another user's process: not readable without root
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
            pid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            return None
    return None


def hand_to_real():
    remember("real")
    for d in REAL_DIRS:
        path = os.path.join(d, TOOL)
        if os.path.realpath(path) != os.path.realpath(sys.argv[0]) and os.access(path, os.X_OK):
            os.execv(path, [path] + sys.argv[1:])
    sys.stderr.write(f"{TOOL}: command not found\n")
    sys.exit(127)


def read_stdin():
    # Kavrin's exec channels send EOF at once; a caller that keeps its input open is not waited for long.
    try:
        if os.isatty(0):
            return ""
        data = b""
        deadline = time.monotonic() + 1.0
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([0], [], [], left)[0]:
                break
            chunk = os.read(0, 65536)
            if not chunk:
                break
            data += chunk
        return data.decode("utf-8", "replace")
    except OSError:
        return ""


class State:
    """The tool's scenario file, read and written under an exclusive lock for the whole call."""

    def __init__(self, home):
        self.path = os.path.join(home, TOOL + ".json")
        self.lock = open(os.path.join(home, ".lock"), "a")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        try:
            with open(self.path, "rb") as f:
                self.raw = f.read()
            self.data = json.loads(self.raw.decode("utf-8"))
        except FileNotFoundError:
            self.raw, self.data = None, {}
        self.dirty = False

    def save(self):
        if not self.dirty:
            return
        tmp = self.path + ".new"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        os.fchmod(fd, 0o666)  # both root and the test users update it
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(self.data, f, indent=1)
        os.rename(tmp, self.path)


def log_call(home, argv, stdin):
    entry = {
        "tool": TOOL,
        "argv": argv,
        "uid": os.getuid(),
        "sudoUser": os.environ.get("SUDO_USER"),
        "cwd": os.getcwd(),
        "stdin": stdin,
        "time": time.time(),
    }
    fd = os.open(os.path.join(home, "log.jsonl"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
    with os.fdopen(fd, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


# ---- remembered answers -------------------------------------------------------------------------------

PURE = False
CURRENT = None  # (home, argv, state) of the harness call


def pure():
    """Says that the answer about to be given depends on nothing but the tool, the arguments, the
    caller's uid and the bytes of the scenario file (not on standard input, the time, the working
    folder or other files)."""
    global PURE
    PURE = True


def answer_key(args):
    """FNV-1a 64 over each argument's bytes and a zero byte (front.c computes the same)."""
    h = 0xcbf29ce484222325
    for a in args:
        for b in a + b"\0":
            h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def remember(mode, out="", err="", code=0):
    """Where the harness folder holds answers/ (FakeTools::remember_answers), keeps a pure answer, or
    the hand-over to the real tool, for front.c to give again while the scenario file is unchanged.
    ASCII answers only, so the locale cannot change their bytes."""
    if not PURE or CURRENT is None:
        return
    home, argv, state = CURRENT
    folder = os.path.join(home, "answers")
    if state.dirty or not os.path.isdir(folder) or not isinstance(code, int):
        return
    try:
        out_b, err_b = out.encode("ascii"), err.encode("ascii")
    except UnicodeEncodeError:
        return
    args = [os.fsencode(a) for a in argv]

    def field(b):
        return b"-1\n" if b is None else str(len(b)).encode() + b"\n" + b + b"\n"

    parts = [os.fsencode(TOOL), str(os.getuid()).encode(), str(len(args)).encode()] + args
    text = b"".join([field(p) for p in parts] + [field(state.raw), field(mode.encode()),
                                                  field(str(code).encode()), field(out_b), field(err_b)])
    path = os.path.join(folder, f"{TOOL}-{os.getuid()}-{answer_key(args):016x}")
    tmp = f"{path}.{os.getpid()}.new"
    with open(tmp, "wb") as f:
        f.write(text)
    os.rename(tmp, path)


def answer(out="", err="", code=0):
    remember("answer", out, err, code)
    sys.stdout.write(out)
    sys.stderr.write(err)
    sys.stdout.flush()
    sys.exit(code)


def apply_rules(state, argv):
    """A rule: {"match": regex over the arguments joined by blanks, or "argv": the exact list,
    "uid": only for this uid, "stdout", "stderr", "exit", "once": drop after first use}."""
    rules = state.data.get("rules", [])
    joined = " ".join(argv)
    for i, r in enumerate(rules):
        if "uid" in r and r["uid"] != os.getuid():
            continue
        if "argv" in r and r["argv"] != argv:
            continue
        if "match" in r and not re.search(r["match"], joined):
            continue
        if r.get("once"):
            rules.pop(i)
            state.dirty = True
            state.save()
        else:
            pure()
        answer(r.get("stdout", ""), r.get("stderr", ""), r.get("exit", 0))


# Options of the faked tools that take the next argument as their value.
VALUE_OPTIONS = {"-p", "--property", "-t", "--type", "-n", "-o", "-u", "--tail", "--format"}


def operands(args):
    """The arguments that are neither options nor their values; everything after "--" is one."""
    out, rest, value = [], False, False
    for a in args:
        if rest:
            out.append(a)
        elif value:
            value = False
        elif a == "--":
            rest = True
        elif a in VALUE_OPTIONS:
            value = True
        elif not a.startswith("-"):
            out.append(a)
    return out


# ---- systemctl ---------------------------------------------------------------------------------------

NOT_BOOTED = ("System has not been booted with systemd as init system (PID 1). Can't operate.\n"
              "Failed to connect to bus: Host is down\n")
SYSTEM_UNIT_DIRS = ["/etc/systemd/system", "/run/systemd/system", "/usr/lib/systemd/system", "/lib/systemd/system"]


def user_unit_dirs():
    home = os.path.expanduser("~")
    return [os.path.join(home, ".config/systemd/user"), "/usr/lib/systemd/user", "/lib/systemd/user"]


def find_unit_file(name, user):
    for d in (user_unit_dirs() if user else SYSTEM_UNIT_DIRS):
        p = os.path.join(d, name)
        if os.path.isfile(p):
            return p
    return None


def systemctl(state, args):
    """Scenario: {"offline": bool, "units": {"system": [unit], "user": [unit]}}; a unit is
    {"name", "load", "active", "sub", "description", "fileState", "fragment", "mark"}. System-scope
    changes need root, as with polkit refusing a non-interactive caller."""
    d = state.data
    if d.get("offline"):
        answer(err=NOT_BOOTED, code=1)
    user = "--user" in args
    scope = "user" if user else "system"
    units = d.setdefault("units", {}).setdefault(scope, [])
    ops = operands(args)
    if not ops:
        answer(err="Too few arguments.\n", code=1)
    verb, names = ops[0], ops[1:]

    def find(name):
        for u in units:
            if u["name"] == name:
                return u
        path = find_unit_file(name, user)
        if path:  # a file written since the last reload: systemd finds it on demand, as here
            u = {"name": name, "load": "loaded", "active": "inactive", "sub": "dead", "description": "",
                 "fileState": "disabled", "fragment": path}
            units.append(u)
            state.dirty = True
            return u
        return None

    if verb == "list-units":
        lines = []
        for u in units:
            if u.get("listed", True):
                mark = (u["mark"] + " ") if u.get("mark") else ""
                lines.append(f"{mark}{u['name']} {u.get('load', 'loaded')} {u.get('active', 'inactive')} "
                             f"{u.get('sub', 'dead')} {u.get('description', '')}\n")
        answer("".join(lines))
    if verb == "list-unit-files":
        lines = [f"{u['name']} {u['fileState']} {u.get('preset', 'enabled')}\n" for u in units if u.get("fileState")]
        answer("".join(lines))
    if verb == "show":
        u = find(names[0]) if names else None
        answer((u or {}).get("fragment", "") + "\n")
    if verb == "daemon-reload":
        if not user and os.getuid() != 0:
            answer(err="Failed to reload daemon: Interactive authentication required.\n", code=1)
        d.setdefault("reloads", {}).setdefault(scope, 0)
        d["reloads"][scope] += 1
        state.dirty = True
        answer()
    if verb in ("start", "stop", "restart", "enable", "disable", "status", "is-active"):
        if not names:
            answer(err="Too few arguments.\n", code=1)
        u = find(names[0])
        if u is None or u.get("load") == "not-found":
            code = 4 if verb == "status" else 5
            answer(err=f"Failed to {verb} {names[0]}: Unit {names[0]} not found.\n", code=code)
        if verb in ("status", "is-active"):
            answer(u.get("active", "inactive") + "\n", code=0 if u.get("active") == "active" else 3)
        if not user and os.getuid() != 0:
            answer(err=f"Failed to {verb} {names[0]}: Interactive authentication required.\n"
                       f"See system logs and 'systemctl status {names[0]}' for details.\n", code=1)
        if u.get("fail") == verb:
            answer(err=f"Job for {u['name']} failed because the control process exited with error code.\n", code=1)
        if verb in ("start", "restart"):
            u["active"], u["sub"] = "active", "running"
        elif verb == "stop":
            u["active"], u["sub"] = "inactive", "dead"
        elif verb == "enable":
            u["fileState"] = "enabled"
        elif verb == "disable":
            u["fileState"] = "disabled"
        state.dirty = True
        answer()
    answer(err=f'Unknown command verb "{verb}".\n', code=1)


# ---- journalctl --------------------------------------------------------------------------------------

def journalctl(state, args):
    """Scenario: {"offline": bool, "rootOnly": bool, "journal": {unit: [line]}, "userJournal": {...}}.
    With rootOnly a caller other than root sees only "-- No entries --", as a user outside the adm
    and systemd-journal groups does."""
    d = state.data
    if d.get("offline"):
        answer(err="No journal files were found.\n-- No entries --\n")
    unit, n, i = None, 10, 0
    while i < len(args):
        if args[i] in ("-u", "--unit") and i + 1 < len(args):
            unit = args[i + 1]
            i += 1
        elif args[i] == "-n" and i + 1 < len(args):
            n = int(args[i + 1])
            i += 1
        i += 1
    book = d.get("userJournal" if "--user" in args else "journal", {})
    if d.get("rootOnly") and os.getuid() != 0:
        answer("-- No entries --\n")
    lines = book.get(unit, [])
    if not lines:
        answer("-- No entries --\n")
    answer("".join(line + "\n" for line in lines[-n:]))


# ---- docker ------------------------------------------------------------------------------------------

DENIED = ("permission denied while trying to connect to the Docker daemon socket at "
          "unix:///var/run/docker.sock: Get \"http://%2Fvar%2Frun%2Fdocker.sock/v1.24/info\": "
          "dial unix /var/run/docker.sock: connect: permission denied\n")


def caller_name():
    import pwd
    return pwd.getpwuid(os.getuid()).pw_name


def docker(state, args):
    """Scenario: {"group": [user allowed without sudo], "containers": [{id, name, image, status,
    state, ports}], "logs": {id: {"stdout", "stderr", "exit"}}, "prune": text, "compose": {dir: text}}."""
    d = state.data
    if os.getuid() != 0 and caller_name() not in d.get("group", []):
        pure()
        answer(err=DENIED, code=1)
    containers = d.setdefault("containers", [])
    ops = operands(args)
    verb = ops[0] if ops else ""

    def find(ref):
        for c in containers:
            if ref in (c["id"], c["name"]):
                return c
        answer(err=f"Error response from daemon: No such container: {ref}\n", code=1)

    if verb == "info":
        pure()
        answer("Server Version: 24.0.0 (fake)\n")
    if verb == "ps":
        fmt = args[args.index("--format") + 1] if "--format" in args else "{{.ID}}\t{{.Names}}"
        keys = {"ID": "id", "Names": "name", "Image": "image", "Status": "status", "State": "state", "Ports": "ports"}
        rows = []
        for c in containers:
            rows.append(re.sub(r"\{\{\.(\w+)\}\}", lambda m: c.get(keys.get(m.group(1), ""), ""), fmt) + "\n")
        answer("".join(rows))
    if verb == "logs":
        c = find(ops[1] if len(ops) > 1 else "")
        log = d.get("logs", {}).get(c["id"], {})
        answer(log.get("stdout", ""), log.get("stderr", ""), log.get("exit", 0))
    if verb in ("start", "stop", "restart"):
        c = find(ops[1] if len(ops) > 1 else "")
        c["state"] = "exited" if verb == "stop" else "running"
        state.dirty = True
        answer(c["id"] + "\n")
    if verb == "rm":
        c = find(ops[1] if len(ops) > 1 else "")
        containers.remove(c)
        state.dirty = True
        answer(c["id"] + "\n")
    if verb == "compose":
        sub = ops[1] if len(ops) > 1 else ""
        text = d.get("compose", {}).get(os.getcwd())
        if text is None:
            answer(err="no configuration file provided: not found\n", code=1)
        answer(err=f"{text} {sub}\n")
    if verb == "system" and len(ops) > 1 and ops[1] == "prune":
        answer(d.get("prune", "Total reclaimed space: 0B\n"))
    answer(err=f"docker: '{verb}' is not a docker command.\n", code=1)


# ---- apt-get -----------------------------------------------------------------------------------------

def apt_get(state, args):
    if os.getuid() != 0:
        answer(err="E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)\n", code=100)
    answer("Reading package lists... Done\n")


TOOLS = {"systemctl": systemctl, "journalctl": journalctl, "docker": docker, "apt-get": apt_get}
MODELS = os.path.join(os.path.dirname(os.path.realpath(__file__)), "models")


def load_model(tool):
    """A tool without a built-in model may have one of its own in models/<tool>.py, a module whose
    model(state, args, kit) answers like the ones above (kit is this module: answer, operands, …).
    Each tool in a file of its own, so adding a fake never edits the fakes of others."""
    path = os.path.join(MODELS, tool + ".py")
    if not os.path.isfile(path):
        return None
    import importlib.util
    spec = importlib.util.spec_from_file_location("kavrin_fake_" + tool.replace("-", "_"), path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    kit = sys.modules[__name__]
    return lambda state, args: module.model(state, args, kit)


def main():
    global CURRENT
    home = harness_home()
    if home is None or not os.path.isdir(home):
        hand_to_real()
    os.umask(0)  # root and the test users share the log and the state files
    argv = sys.argv[1:]
    stdin = read_stdin()
    log_call(home, argv, stdin)
    state = State(home)
    CURRENT = (home, argv, state)
    apply_rules(state, argv)
    model = TOOLS.get(TOOL) or load_model(TOOL)
    if model is None:
        answer()
    try:
        model(state, argv)
    finally:
        state.save()


if __name__ == "__main__":
    main()
