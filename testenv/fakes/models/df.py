"""df: the real df, unless the scenario says otherwise.

Scenario: {"stall": true, "stallSeconds": N (default 120)} makes every call wait while "stall" stays
true in the scenario file (the test ends the stall by rewriting it) and at most N seconds, as df on a
stale network mount does; {"stdout", "stderr", "exit"} answers a fixed text instead of the real df
(after a stall, if any). The rules of the scenario come first, as for every fake."""
import fcntl
import json
import time


def stalled(path):
    try:
        with open(path, encoding="utf-8") as f:
            return bool(json.load(f).get("stall"))
    except (OSError, ValueError):
        return False


def model(state, args, kit):
    d = state.data
    if d.get("stall"):
        # Other fakes of the harness must not wait behind a stalled df.
        fcntl.flock(state.lock, fcntl.LOCK_UN)
        end = time.monotonic() + float(d.get("stallSeconds", 120))
        while time.monotonic() < end and stalled(state.path):
            time.sleep(0.05)
    else:
        getattr(kit, "pure", lambda: None)()  # a fake_tool.py of an older checkout has none
    if "stdout" in d or "stderr" in d or "exit" in d:
        kit.answer(d.get("stdout", ""), d.get("stderr", ""), d.get("exit", 0))
    kit.hand_to_real()
