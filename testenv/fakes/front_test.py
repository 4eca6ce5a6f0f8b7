#!/usr/bin/python3
"""Holds front.c to fake_tool.py: the same call, made twice through Python alone and twice through
the front in a harness folder that remembers answers, must give the same exit status, output
and log lines (all but the time), and the front must answer again exactly the calls that Python
marked pure. Both are laid out in a temporary folder as install lays them out, the front built with
cc, so nothing under /usr/local changes. Needs root (the calls run as root and as nobody)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FMT = "{{.ContainersRunning}} {{.Containers}} {{.Images}}"
GPU = ["--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu", "--format=csv,noheader,nounits"]
DF = ["-P", "-B1", "-x", "tmpfs", "-x", "devtmpfs", "-x", "squashfs", "-x", "overlay"]
ROOT_ONLY = {"group": [], "rules": [{"match": "^info --format", "uid": 0, "stdout": "3 5 12\n"}]}
GPUS = {"gpus": [{"name": "NVIDIA A10", "utilization": 37, "memoryUsed": 1024, "memoryTotal": 15360,
                  "temperature": None}]}
NOBODY = 65534
ODD_DIR = "d\u00e9\udcff"  # a folder name that is not UTF-8

# name, tool, arguments, scenario (None: no file), uid, standard input, working folder (None: /),
# extra environment, whether the front answers it again
CASES = [
    ("docker info as root by a rule", "docker", ["info", "--format", FMT], ROOT_ONLY, 0, b"", None, {}, True),
    ("docker info refused to a user", "docker", ["info", "--format", FMT], ROOT_ONLY, NOBODY, b"", None, {}, True),
    ("docker info in the group", "docker", ["info"], {"group": ["nobody"]}, NOBODY, b"", None, {}, True),
    ("nvidia-smi's GPUs", "nvidia-smi", GPU, GPUS, NOBODY, b"", None, {}, True),
    ("nvidia-smi failing", "nvidia-smi", GPU, {"fail": "NVIDIA-SMI has failed"}, 0, b"", None, {}, True),
    ("the real df, no scenario file", "df", DF, None, NOBODY, b"", None, {}, True),
    ("a fixed df table", "df", DF, {"stdout": "Filesystem 1-blocks\n", "exit": 0}, 0, b"", None, {}, True),
    ("a non-ASCII answer", "df", DF, {"stdout": "Dateisystem \u00fc\n"}, 0, b"", None, {}, False),
    ("docker ps", "docker", ["ps", "--format", "{{.ID}}"],
     {"group": ["nobody"], "containers": [{"id": "c1", "name": "n"}]}, NOBODY, b"", None, {}, False),
    ("a rule used once", "docker", ["info"],
     {"rules": [{"match": "^info", "stdout": "once\n", "once": True}], "group": ["nobody"]}, 0, b"", None, {}, False),
    ("odd input, folder and sudo user", "docker", ["info", "--format", FMT], ROOT_ONLY, 0,
     "h\u00e9 \U0001F600 \"q\" \\ \t\x01\x7f".encode() + b"\xff\xe2\x82 end\xf0\x9f", ODD_DIR,
     {"SUDO_USER": "kv\u00e9"}, True),
    ("an argument with a new line", "docker", ["info", "--format", "a\nb \u00e9"],
     {"rules": [{"match": "a", "stdout": "x\n"}]}, 0, b"", None, {}, True),
]


def lay_out(root, with_front):
    """lib/fake_tool.py with its models and one link per tool in sbin/, as install makes them."""
    lib, sbin = os.path.join(root, "lib"), os.path.join(root, "sbin")
    shutil.copytree(os.path.join(HERE, "models"), os.path.join(lib, "models"))
    with open(os.path.join(HERE, "fake_tool.py"), "rb") as f:
        text = f.read()
    if with_front:
        front = os.path.join(lib, "front")
        subprocess.run(["cc", "-O2", "-Wall", "-Werror", "-o", front, os.path.join(HERE, "front.c")], check=True)
        text = b"#!" + front.encode() + b"\n" + text.split(b"\n", 1)[1]
    tool = os.path.join(lib, "fake_tool.py")
    with open(tool, "wb") as f:
        f.write(text)
    os.chmod(tool, 0o755)
    os.mkdir(sbin)
    for name in ("docker", "df", "nvidia-smi"):
        os.symlink(tool, os.path.join(sbin, name))
    for d in (root, lib):
        os.chmod(d, 0o755)
    return sbin


def harness(tmp, tool, scenario, remember):
    home = tempfile.mkdtemp(dir=tmp)
    os.chmod(home, 0o777)
    if remember:
        os.mkdir(os.path.join(home, "answers"))
        os.chmod(os.path.join(home, "answers"), 0o777)
    if scenario is not None:
        write_scenario(home, tool, scenario)
    return home


def write_scenario(home, tool, scenario):
    path = os.path.join(home, tool + ".json")
    with open(path + ".new", "w", encoding="utf-8") as f:
        json.dump(scenario, f, indent=1)
    os.chmod(path + ".new", 0o666)
    os.rename(path + ".new", path)


def call(sbin, home, tool, args, uid=0, stdin=b"", cwd="/", env=None):
    e = {"PATH": "/usr/bin:/bin", "KAVRIN_FAKE_HOME": home, **(env or {})}
    pre = [] if uid == 0 else ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]
    p = subprocess.run(pre + [os.path.join(sbin, tool)] + args, input=stdin, capture_output=True, env=e,
                       cwd=os.fsencode(cwd))
    return p.returncode, p.stdout, p.stderr


def log(home):
    """Each line's text before its time, which must also parse as the JSON a reader sees."""
    out = []
    try:
        with open(os.path.join(home, "log.jsonl"), "rb") as f:
            for line in f:
                entry = json.loads(line)
                assert isinstance(entry.pop("time"), float)
                out.append(line.split(b', "time": ')[0])
    except FileNotFoundError:
        pass
    return out


def remembered(home):
    folder = os.path.join(home, "answers")
    return sorted(os.stat(os.path.join(folder, n)).st_ino for n in os.listdir(folder))


def main():
    if os.geteuid() != 0:
        sys.exit("front_test: needs root (calls as root and as nobody)")
    failures = []
    tmp = tempfile.mkdtemp(prefix="kavrin-front-test-")
    os.chmod(tmp, 0o755)
    try:
        python_sbin = lay_out(os.path.join(tmp, "python"), False)
        front_sbin = lay_out(os.path.join(tmp, "front"), True)
        odd = os.path.join(tmp, ODD_DIR)
        os.mkdir(odd)
        os.chmod(odd, 0o777)
        for name, tool, args, scenario, uid, stdin, cwd, env, again in CASES:
            cwd = os.path.join(tmp, cwd) if cwd else "/"
            py_home = harness(tmp, tool, scenario, False)
            front_home = harness(tmp, tool, scenario, True)
            py = [call(python_sbin, py_home, tool, args, uid, stdin, cwd, env) for _ in range(2)]
            front, inodes = [], []
            for _ in range(2):  # the first through Python, which remembers; the second answered again
                front.append(call(front_sbin, front_home, tool, args, uid, stdin, cwd, env))
                inodes.append(remembered(front_home))
            if tool == "df" and scenario is None:  # the real df: free space moves between calls
                py, front = ([(r[0], r[1].split(b"\n")[0], r[2]) for r in rs] for rs in (py, front))
            # Python writes the answer anew on every call; an answer given again leaves it as it was.
            answered_again = bool(inodes[0]) and inodes[0] == inodes[1]
            if py != front or log(py_home) != log(front_home):
                failures.append(f"{name}: Python {py[0]} {log(py_home)[:1]}, front {front} {log(front_home)}")
            if answered_again != again:
                failures.append(f"{name}: answered again by the front: {answered_again}, expected {again}")

        # A changed scenario is answered afresh, also back to an earlier one.
        home = harness(tmp, "nvidia-smi", None, True)
        got = []
        for scenario in (GPUS, GPUS, {"gpus": []}, {"gpus": []}, GPUS):
            write_scenario(home, "nvidia-smi", scenario)
            got.append(call(front_sbin, home, "nvidia-smi", GPU)[1])
        if not got[0] or got != [got[0], got[0], b"", b"", got[0]]:
            failures.append(f"scenario changes: {got}")

        # Through sudo the variable is gone: the harness is an ancestor's.
        n = len(log(home))
        env = {k: v for k, v in os.environ.items() if k != "KAVRIN_FAKE_HOME"}
        p = subprocess.run(["bash", "-c", f"env -u KAVRIN_FAKE_HOME {front_sbin}/nvidia-smi {' '.join(GPU)}; true"],
                           capture_output=True, env={**env, "KAVRIN_FAKE_HOME": home})
        if p.stdout != got[0] or len(log(home)) != n + 1:
            failures.append(f"through an ancestor: {p.stdout!r}, {len(log(home)) - n} log lines")

        # Outside the harness: the real program.
        outside = subprocess.run([f"{front_sbin}/df", "-P", "/"], capture_output=True, env=env)
        real = subprocess.run(["df", "-P", "/"], capture_output=True)
        if outside.returncode != 0 or outside.stdout.split(b"\n")[0] != real.stdout.split(b"\n")[0]:
            failures.append(f"outside the harness: {outside}")
    finally:
        shutil.rmtree(tmp)
    for f in failures:
        print("FAIL", f)
    print("front_test: " + ("failed" if failures else "the front answers as Python does"))
    sys.exit(1 if failures else 0)


main()
