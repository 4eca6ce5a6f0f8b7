"""ufw without netfilter: a numbered rule list kept in the scenario. Scenario: {"active": bool,
"entries": [{"to", "action", "from", "v6", "comment"}] (not "rules": those are the harness's), "profiles": {name: "22/tcp"}}. Root only.
status [numbered|verbose], allow/deny <port|profile> [comment C], allow/deny from A to any port P
[proto Q] [comment C], delete N (reads the y/n answer from standard input), --force enable, disable."""
import json
import os
import re

PORT = re.compile(r"^\d{1,5}(:\d{1,5})?(/(tcp|udp))?$")


def stdin_of(state, args):
    """The fake read this call's standard input before the model ran; it is in the log."""
    home = os.path.dirname(state.path)
    try:
        with open(os.path.join(home, "log.jsonl"), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return ""
    for line in reversed(lines):
        e = json.loads(line)
        if e.get("tool") == "ufw" and e.get("argv") == args:
            return e.get("stdin", "")
    return ""


def rule_text(r):
    return r["action"].lower() + " " + (f"from {r['from']} to any port {r['to']}" if r["from"] != "Anywhere"
                                          else r["to"])


def status(d, args, kit):
    mods = args[1:]
    if len(mods) > 1 or any(m not in ("numbered", "verbose") for m in mods):
        kit.answer(err="ERROR: Invalid syntax\n", code=1)
    if not d.get("active"):
        kit.answer("Status: inactive\n")
    out = ["Status: active\n"]
    if mods == ["verbose"]:
        out.append("Logging: on (low)\nDefault: deny (incoming), allow (outgoing), disabled (routed)\n"
                   "New profiles: skip\n")
    out.append("\n     To                         Action      From\n     --                         ------      ----\n")
    for i, r in enumerate(d.get("entries", []), 1):
        v6 = " (v6)" if r.get("v6") else ""
        num = f"[{i:2}] " if mods == ["numbered"] else ""
        comment = f"                # {r['comment']}" if r.get("comment") else ""
        out.append(f"{num}{(r['to'] + v6):<27}{r['action'] + ' IN':<12}{r['from'] + v6 if r['from'] == 'Anywhere' else r['from']}{comment}\n")
    kit.answer("".join(out))


def add(d, args, kit):
    action = args[0].upper()
    rest = args[1:]
    comment = None
    if "comment" in rest:
        at = rest.index("comment")
        if at + 1 >= len(rest):
            kit.answer(err="ERROR: Invalid syntax\n", code=1)
        comment = rest[at + 1]
        rest = rest[:at] + rest[at + 2:]
    profiles = d.get("profiles", {"OpenSSH": "22/tcp"})
    if rest and rest[0] == "from":
        # from A to any port P [proto Q]
        if len(rest) < 6 or rest[2:5] != ["to", "any", "port"]:
            kit.answer(err="ERROR: Invalid syntax\n", code=1)
        src, port = rest[1], rest[5]
        proto = None
        if len(rest) > 6:
            if rest[6] != "proto" or len(rest) != 8 or rest[7] not in ("tcp", "udp"):
                kit.answer(err="ERROR: Invalid syntax\n", code=1)
            proto = rest[7]
        if not re.match(r"^\d{1,5}(:\d{1,5})?$", port) and port not in profiles:
            kit.answer(err="ERROR: Bad port\n", code=1)
        to = port + (f"/{proto}" if proto else "")
        new = [{"to": to, "action": action, "from": src, "v6": ":" in src}]
    else:
        if len(rest) != 1:
            kit.answer(err="ERROR: Invalid syntax\n", code=1)
        target = rest[0]
        if not PORT.match(target) and target not in profiles:
            if re.match(r"^[A-Za-z]", target):
                kit.answer(err=f"ERROR: Could not find a profile matching '{target}'\n", code=1)
            kit.answer(err="ERROR: Bad port\n", code=1)
        new = [{"to": target, "action": action, "from": "Anywhere", "v6": v6} for v6 in (False, True)]
    rules = d.setdefault("entries", [])
    said = []
    for r in new:
        if comment:
            r["comment"] = comment
        v6 = " (v6)" if r["v6"] else ""
        if any(x["to"] == r["to"] and x["from"] == r["from"] and x["action"] == r["action"] and
               x.get("v6") == r["v6"] for x in rules):
            said.append("Skipping adding existing rule" + v6)
            continue
        # ufw keeps the IPv4 rules ahead of the IPv6 ones.
        at = len(rules) if r["v6"] else sum(1 for x in rules if not x.get("v6"))
        rules.insert(at, r)
        said.append("Rule added" + v6)
    return "\n".join(said) + "\n"


def model(state, args, kit):
    if os.getuid() != 0:
        kit.answer(err="ERROR: You need to be root to run this script\n", code=1)
    d = state.data
    if not args:
        kit.answer(err="ERROR: not enough args\n", code=1)
    orig = list(args)
    force = "--force" in args
    args = [a for a in args if a != "--force"]
    verb = args[0]
    if verb == "status":
        status(d, args, kit)
    if verb in ("allow", "deny"):
        text = add(d, args, kit)
        state.dirty = True
        kit.answer(text)
    if verb == "delete":
        rules = d.setdefault("entries", [])
        if len(args) != 2 or not args[1].isdigit() or not 1 <= int(args[1]) <= len(rules):
            kit.answer(err=f"ERROR: Could not find rule '{args[1] if len(args) > 1 else ''}'\n", code=1)
        r = rules[int(args[1]) - 1]
        ask = f"Deleting:\n {rule_text(r)}\nProceed with operation (y|n)? "
        if not stdin_of(state, orig).lower().startswith("y"):
            kit.answer(ask + "Aborted\n")
        rules.pop(int(args[1]) - 1)
        state.dirty = True
        kit.answer(ask + "Rule deleted\n")
    if verb == "enable":
        if not force:
            kit.answer("Command may disrupt existing ssh connections. Proceed with operation (y|n)? Aborted\n")
        d["active"] = True
        state.dirty = True
        kit.answer("Firewall is active and enabled on system startup\n")
    if verb == "disable":
        d["active"] = False
        state.dirty = True
        kit.answer("Firewall stopped and disabled on system startup\n")
    kit.answer(err="ERROR: Invalid syntax\n", code=1)
