#!/usr/bin/env python3
"""Checks that each folder of core/src includes only itself and the layers below it.

Lowest first: util, base, ssh, sftp, remote (the one way to run a step on a server), then the subsystems, then commands, then app. The shell (the
desktop window) sees only util and base; app wires it to the commands. A folder missing from the
table fails the check, so a new subsystem says where it sits. Prints every offending include."""
import pathlib, re, sys

SRC = pathlib.Path(__file__).resolve().parent.parent / "core/src"

LOW = {"util", "base"}
SSH = LOW | {"ssh"}
SFTP = SSH | {"sftp"}
REMOTE = SFTP | {"remote"}
SUBSYSTEMS = {"remote", "files", "transfer", "terminal", "forward", "vault", "metrics", "services", "deploy", "import"}
ALLOWED = {
    "util": {"util"},
    "base": LOW,
    "ssh": SSH,
    "sftp": SFTP,
    "remote": REMOTE,
    "files": SFTP | {"files"},
    "transfer": SFTP | {"files", "transfer"},
    "terminal": SFTP | {"files", "terminal"},
    "forward": SSH | {"forward"},
    "vault": LOW | {"vault"},
    "metrics": REMOTE | {"metrics"},
    "services": REMOTE | {"services"},
    "deploy": REMOTE | {"files", "transfer", "services", "deploy"},
    "import": LOW | {"import"},
    "commands": SFTP | SUBSYSTEMS | {"commands"},
    "shell": LOW | {"shell"},
    "app": SFTP | SUBSYSTEMS | {"commands", "shell", "app"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main():
    problems = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h", ".cc"):
            continue
        rel = path.relative_to(SRC)
        if len(rel.parts) < 2:
            problems.append("%s: a module at the root of core/src; put it in its layer's folder" % rel)
            continue
        folder = rel.parts[0]
        allowed = ALLOWED.get(folder)
        if allowed is None:
            problems.append("%s: folder %s/ has no place in tools/check_layers.py" % (rel, folder))
            continue
        text = path.read_text(errors="replace")
        for m in INCLUDE.finditer(text):
            target = m.group(1)
            line = text.count("\n", 0, m.start()) + 1
            top = target.split("/")[0] if "/" in target else None
            if top is None:
                problems.append('%s:%d: #include "%s" must name its folder' % (rel, line, target))
            elif top in ALLOWED and top not in allowed:
                problems.append('%s:%d: #include "%s": %s/ may not include %s/' % (rel, line, target, folder, top))
    for p in problems:
        print(p)
    if problems:
        sys.exit(1)
    print("layers: every include points down")


if __name__ == "__main__":
    main()
